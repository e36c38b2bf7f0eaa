/*
 * Makes, opens and empties folders, working mostly relative to open descriptors so that a name
 * swapped in between does not redirect the work. open_private_dir makes the ancestors, opens the
 * parent and lets open_own_folder make and narrow the last component; KeptPrivateDir caches that
 * result. create_fresh_file clears a taken name with remove_entry, which unlinks first and turns
 * to remove_tree for a folder; remove_tree and remove_children then call each other level by
 * level.
 */
#include "zavo_fs/private_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace zavo_fs {

namespace {

using zavo_core::Result;
using zavo_core::UniqueFd;

constexpr int kMaxRemovalDepth = 64;
// A name that another writer keeps putting back wins after this many tries.
constexpr int kAttempts = 4;

std::error_code errno_code(int error) { return {error, std::generic_category()}; }
auto fail_errno(int error) { return zavo_core::fail(errno_code(error)); }

Result<void> remove_tree(int dir, const std::string& name, int depth);

// Empties the open folder `folder`, one pass over its entries.
Result<bool> remove_children(int folder, int depth) {
  // closedir closes the descriptor it was given, so the listing gets a duplicate and `folder`
  // stays open for the unlinkat calls below.
  const int listing_fd = ::dup(folder);
  if (listing_fd < 0) return fail_errno(errno);
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(listing_fd);
    return fail_errno(error);
  }
  // Names are gathered before anything is removed, since readdir makes no promise about entries
  // that change during the listing.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view child(entry->d_name);
    if (child != "." && child != "..") names.emplace_back(child);
  }
  ::closedir(listing);
  for (const auto& child : names) {
    if (::unlinkat(folder, child.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) return fail_errno(errno);
    ZAVO_TRY_VOID(remove_tree(folder, child, depth + 1));
  }
  return !names.empty();
}

Result<void> remove_tree(int dir, const std::string& name, int depth) {
  // remove_entry starts at depth 0 and each nested folder adds one, so depth 64 is still emptied
  // and depth 65 gives ENOTEMPTY. The limit bounds both the recursion and the open descriptors, as
  // each level keeps its folder open.
  if (depth > kMaxRemovalDepth) return fail_errno(ENOTEMPTY);
  const UniqueFd folder(
      ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    if (errno == ENOENT) return {};
    // Not a folder after all (replaced meanwhile): an entry to unlink.
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    }
    return fail_errno(errno);
  }
  for (int pass = 0; pass < kAttempts; ++pass) {
    ZAVO_TRY(had_entries, remove_children(folder.get(), depth));
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    if (errno != ENOTEMPTY && errno != EEXIST) return fail_errno(errno);
    if (!had_entries) break;
  }
  return fail_errno(ENOTEMPTY);
}

// Narrows the open folder `folder`, named `name` in errors, to 0700; one of
// another user's is refused.
Result<void> narrow_own_folder(int folder, const std::string& name) {
  struct stat info {};
  if (::fstat(folder, &info) != 0) return fail_errno(errno);
  if (info.st_uid != ::geteuid()) {
    return zavo_core::fail(
        zavo_core::ErrorChain(errno_code(EPERM)).context(name + " is not the user's own folder"));
  }
  // The mask takes in the set-id and sticky bits too: 0755 and 02700 both become 0700, and an
  // exact 0700 skips the fchmod.
  if ((info.st_mode & 07777) != 0700 && ::fchmod(folder, 0700) != 0) return fail_errno(errno);
  return {};
}

// Opens the entry `name` of `parent` as a folder of the user's, making it
// when missing; nothing (and no error) when something else stands there.
Result<std::optional<UniqueFd>> open_own_folder(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno(errno);
  UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    // ENOENT means the entry vanished after mkdirat; the empty result lets open_private_dir try
    // again rather than fail.
    if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) return std::optional<UniqueFd>{};
    return fail_errno(errno);
  }
  ZAVO_TRY_VOID(narrow_own_folder(folder.get(), name));
  return std::optional<UniqueFd>{std::move(folder)};
}

}  // namespace

Result<void> create_private_dirs(const std::filesystem::path& folder) {
  if (folder.native().find('\0') != std::string::npos) {
    return zavo_core::fail(std::make_error_code(std::errc::invalid_argument));
  }
  std::filesystem::path prefix;
  for (const auto& part : folder.lexically_normal()) {
    prefix /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int error = errno;
    struct stat info {};
    // stat follows links, so a link to a folder passes as an ancestor. The mkdir error was saved
    // first because stat may overwrite errno.
    if (error == EEXIST && ::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return zavo_core::fail(
        std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category()));
  }
  return {};
}

Result<void> make_private_folder(const std::filesystem::path& folder) {
  ZAVO_TRY_VOID(create_private_dirs(folder));
  const UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.valid()) return fail_errno(errno);
  return narrow_own_folder(opened.get(), folder.lexically_normal().filename().string());
}

Result<UniqueFd> open_private_dir(const std::filesystem::path& folder) {
  const std::filesystem::path normal = folder.lexically_normal();
  const std::string name = normal.filename().string();
  // The name is used relative to the parent's descriptor, so it must be a single real component;
  // "/" and "cache/" have an empty filename and are refused.
  if (name.empty() || name == "." || name == ".." ||
      normal.native().find('\0') != std::string::npos) {
    return zavo_core::fail(std::make_error_code(std::errc::invalid_argument));
  }
  const std::filesystem::path parent_path = normal.parent_path();
  if (!parent_path.empty()) ZAVO_TRY_VOID(create_private_dirs(parent_path));
  const UniqueFd parent(
      ::open(parent_path.empty() ? "." : parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return fail_errno(errno);
  // With a link under the name, the first round gets an empty result and unlinks it, and the
  // second makes the folder. Another user's folder ends the loop at once with an error.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    ZAVO_TRY(opened, open_own_folder(parent.get(), name));
    if (opened) return std::move(*opened);
    // A link or a file under the folder's name: it goes, the folder comes.
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail_errno(errno);
    }
  }
  return fail_errno(EEXIST);
}

Result<KeptPrivateDir::Shared> KeptPrivateDir::open(const std::filesystem::path& folder) {
  struct stat now {};
  const bool seen = ::fstatat(AT_FDCWD, folder.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
  {
    std::lock_guard lock(mutex_);
    // While kept_ holds the folder open, its inode number cannot be given to another one, so equal
    // device and inode prove it is the same folder.
    if (seen && kept_ && path_ == folder && now.st_dev == device_ && now.st_ino == inode_ &&
        S_ISDIR(now.st_mode) && now.st_uid == ::geteuid() && (now.st_mode & 07777) == 0700) {
      return kept_;
    }
  }
  // The lock is not held while opening, so two threads may both get here; each returns its own
  // valid descriptor and the later one stays kept.
  ZAVO_TRY(opened, open_private_dir(folder));
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0) return fail_errno(errno);
  auto shared = std::make_shared<const UniqueFd>(std::move(opened));
  std::lock_guard lock(mutex_);
  path_ = folder;
  device_ = info.st_dev;
  inode_ = info.st_ino;
  kept_ = shared;
  return shared;
}

Result<UniqueFd> create_fresh_file(int dir, const std::string& name) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // O_EXCL fails with EEXIST on an existing entry, even a dangling link, so the open can only
    // succeed on a newly made file.
    UniqueFd file(
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.valid()) return file;
    if (errno != EEXIST) return fail_errno(errno);
    ZAVO_TRY_VOID(remove_entry(dir, name));
  }
  return fail_errno(EEXIST);
}

Result<void> remove_entry(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  // Linux says EISDIR for a folder, POSIX allows EPERM.
  if (errno != EISDIR && errno != EPERM) return fail_errno(errno);
  return remove_tree(dir, name, 0);
}

}  // namespace zavo_fs
