/*
 * Unpacks a package into a temporary folder beside the installed versions, renames it to its
 * version and then switches the `current` link to it. install_package drives the steps in a fixed
 * order: the packaged version is compared first, every file and folder is synced before the link
 * moves, and old trees go last. Entry names, kinds, count and unpacked size are checked on the
 * way. Until the switch, a scope guard removes the new tree on every early return, so the helpers
 * can simply return their failure.
 */
#include "install.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "feed.hpp"
#include "refuse.hpp"
#include "zavo_core/text.hpp"

namespace QuiloRuzorur::updater::detail {
namespace fs = std::filesystem;
namespace {

using zavo_core::Result;

// Flushes a file or folder to disk through a descriptor of its own. For a folder this makes the
// names in it durable, which syncing the files alone does not promise.
bool sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Checks an entry name and gives its relative path: no absolute names, no
// "." or ".." parts, no empty parts, no backslashes.
Result<fs::path> entry_path(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return refuse("package: entry name not allowed: " + name);
  }
  std::string_view rest = name;
  // One trailing slash marks a folder entry and is no part of its path, so "bin/" gives the path
  // "bin".
  if (rest.back() == '/') rest.remove_suffix(1);
  fs::path path;
  while (!rest.empty() || path.empty()) {
    const auto end = rest.find('/');
    const std::string_view part = rest.substr(0, end);
    if (part.empty() || part == "." || part == "..") {
      return refuse("package: entry name not allowed: " + name);
    }
    path /= std::string(part);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return path;
}

// Closes the archive without writing anything back, which suits archives opened read-only.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The Unix mode an entry was packed with (0 when the packer wrote none),
// refusing anything that is neither a plain file nor a folder.
Result<mode_t> entry_mode(zip_t* archive, zip_uint64_t index, const std::string& name,
                          bool folder) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) {
    return refuse("package: unreadable entry attributes: " + name);
  }
  if (opsys != ZIP_OPSYS_UNIX) return mode_t{0};
  // The Unix mode sits in the upper 16 bits: attributes of 0x81ED0000 give 0100755, a plain file
  // with mode 0755.
  const auto mode = static_cast<mode_t>(attributes >> 16);
  const mode_t type = mode & S_IFMT;
  if (type != 0 && type != S_IFREG && type != S_IFDIR) {
    return refuse("package: entry is neither file nor folder: " + name);
  }
  // The trailing slash of the name and the packed type must agree, or a folder could be written as
  // a file. A type of 0 says nothing, so there the name alone decides.
  if ((type == S_IFDIR) != folder && type != 0) {
    return refuse("package: entry is neither file nor folder: " + name);
  }
  return mode;
}

// Copies one file entry to `target` (which must not exist yet), counting its
// bytes against the size limit, and syncs it.
Result<void> write_entry(zip_t* archive, zip_uint64_t index, const fs::path& target,
                         const std::string& name, mode_t mode, std::uint64_t& unpacked,
                         const UnpackLimits& limits, std::span<char> buffer) {
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(archive, index, 0));
  if (!in) return refuse("package: cannot read entry " + name);
  // Only two modes are ever written: any execute bit gives 0755, anything else 0644, so
  // set-user-ID and similar bits are dropped. A mode of 0 gives 0644, so a program packed without
  // Unix attributes later fails the executable check in install_package.
  const mode_t file_mode = (mode & 0111) != 0 ? 0755 : 0644;
  const int fd =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, file_mode);
  if (fd < 0) return refuse("package: cannot write " + name);
  bool ok = true;
  std::string failure;
  for (;;) {
    const zip_int64_t got = zip_fread(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      ok = false;
      failure = "package: cannot read entry " + name;
      break;
    }
    if (got == 0) break;
    // `unpacked` runs on across all entries and counts bytes really produced, not the sizes the
    // archive declares. The test comes before the write: with a limit of 100,000, a block of
    // 65,536 passes and a further 40,000 makes 105,536 and is refused unwritten. A total equal to
    // the limit is allowed.
    unpacked += static_cast<std::uint64_t>(got);
    if (unpacked > limits.max_unpacked_bytes) {
      ok = false;
      failure = "package: unpacks to more than the size limit";
      break;
    }
    // write may take fewer bytes than asked, so the rest is offered again until the block is done.
    for (zip_int64_t done = 0; done < got;) {
      const ssize_t wrote = ::write(fd, buffer.data() + done, static_cast<size_t>(got - done));
      if (wrote <= 0) {
        ok = false;
        failure = "package: cannot write " + name;
        break;
      }
      done += wrote;
    }
    if (!ok) break;
  }
  // The mode ignores the umask, so it is set once more.
  if (ok && (::fchmod(fd, file_mode) != 0 || ::fsync(fd) != 0)) {
    ok = false;
    failure = "package: cannot write " + name;
  }
  ::close(fd);
  if (!ok) return refuse(failure);
  return {};
}

// Folders are synced after their files, deepest first.
Result<void> sync_folders(const fs::path& into) {
  std::vector<fs::path> folders{into};
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(into, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) folders.push_back(it->path());
  }
  // The iterator lists a folder before what it contains, so walking the list backwards reaches
  // children before parents and `into`, the first element, last.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (!sync_path(*it, O_RDONLY | O_DIRECTORY)) return refuse("package: cannot sync the tree");
  }
  return {};
}

Result<void> unpack(const fs::path& package, const fs::path& into, const UnpackLimits& limits) {
  int error_code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(
      zip_open(package.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error_code));
  if (!archive) return refuse("package: not a readable ZIP archive");
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries) {
    return refuse("package: too many entries");
  }
  // Holds the cleaned relative paths rather than the raw names, so "bin" and "bin/" count as
  // duplicates.
  std::set<std::string> seen;
  std::uint64_t unpacked = 0;
  std::array<char, 64 * 1024> buffer{};
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (raw_name == nullptr) return refuse("package: unreadable entry name");
    const std::string name = raw_name;
    ZAVO_TRY(relative, entry_path(name));
    if (!seen.insert(relative.string()).second) return refuse("package: duplicate entry " + name);
    const bool folder = name.back() == '/';
    ZAVO_TRY(mode, entry_mode(archive.get(), index, name, folder));

    const fs::path target = into / relative;
    std::error_code error;
    if (folder) {
      fs::create_directories(target, error);
      if (error) return refuse("package: cannot create folder " + name);
      continue;
    }
    // Archives may list files without entries for their folders, so missing parents are made here.
    // An existing folder is not an error.
    fs::create_directories(target.parent_path(), error);
    if (error || fs::is_symlink(target.parent_path())) {
      return refuse("package: cannot create folder for " + name);
    }
    ZAVO_TRY_VOID(write_entry(archive.get(), index, target, name, mode, unpacked, limits, buffer));
  }
  return sync_folders(into);
}

// The version a package names in its "VERSION" file at the root of the
// tree: the version text, optionally followed by one line feed. The file is
// inside the signed bytes, so it binds the package to one version.
Result<std::string> packaged_version(const fs::path& package) {
  constexpr zip_uint64_t kMaxVersionBytes = 256;
  int error_code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(
      zip_open(package.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error_code));
  if (!archive) return refuse("package: not a readable ZIP archive");
  // The name is matched in full against the raw names, so a VERSION file in a subfolder does not
  // count. unpack refuses duplicates, so the file read here is also the one that gets installed.
  const zip_int64_t index = zip_name_locate(archive.get(), kVersionFile, ZIP_FL_ENC_RAW);
  if (index < 0) return refuse(std::string("package: no ") + kVersionFile + " file");
  zip_stat_t info;
  // The size must be known and small before it is used to allocate the text below.
  if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &info) != 0 ||
      (info.valid & ZIP_STAT_SIZE) == 0 || info.size > kMaxVersionBytes) {
    return refuse(std::string("package: unreadable ") + kVersionFile + " file");
  }
  std::unique_ptr<zip_file_t, ZipFileCloser> in(
      zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  std::string text(info.size, '\0');
  if (!in || zip_fread(in.get(), text.data(), text.size()) != static_cast<zip_int64_t>(info.size)) {
    return refuse(std::string("package: unreadable ") + kVersionFile + " file");
  }
  // Only one line feed is dropped: "1.4.0\n" gives "1.4.0", but "1.4.0\r\n" keeps its "\r" and
  // then fails the comparison with the offered version.
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

}  // namespace

// Gives 16 hexadecimal digits from 8 random bytes. It does not initialise libsodium itself;
// install_package does so before calling it.
std::string random_suffix() {
  std::array<unsigned char, 8> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return zavo_core::text::to_hex(bytes);
}

Result<void> install_package(const fs::path& root, const fs::path& package,
                             const std::string& version, const std::string& running_tree,
                             const UnpackLimits& limits) {
  // A repeated initialisation returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) return refuse("libsodium could not be initialised");
  ZAVO_TRY(packaged, packaged_version(package));
  if (packaged != version) {
    return refuse("package: it holds version \"" + zavo_core::text::lossy_utf8(packaged) +
                  "\", not the offered " + version);
  }
  const fs::path versions = root / "versions";
  // The temporary folder lies inside `versions`, so moving it into place is a rename within one
  // folder and not a copy. `versions` must already exist, as create_directory makes only the last
  // part.
  const fs::path incoming = versions / (".incoming-" + random_suffix());
  std::error_code error;
  if (!fs::create_directory(incoming, error) || error) {
    return refuse("install: cannot create " + incoming.string());
  }
  // Declared only after the folder was created, so it removes nothing that this call did not make.
  // An empty path disarms it.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      if (!path.empty()) fs::remove_all(path, ignored);
    }
  } cleanup{incoming};

  // 1 and 2: unpack, sync, and require the program.
  ZAVO_TRY_VOID(unpack(package, incoming, limits));
  const fs::path program = incoming / "bin" / "QuiloRuzorur";
  struct stat info {};
  // lstat does not follow links, so the program itself must be a regular file its owner can
  // execute.
  if (::lstat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      (info.st_mode & S_IXUSR) == 0) {
    return refuse("package: no executable bin/QuiloRuzorur");
  }

  // 3: the tree under its version's name.
  const fs::path tree = versions / version;
  const fs::path current = root / "current";
  const fs::path current_target = fs::read_symlink(current, error);
  // The link text is relative, for example "versions/1.4.0", and is compared as written. On a
  // first install there is no link, `error` is set and the install goes on.
  const bool already_current = !error && current_target == fs::path("versions") / version;
  if (already_current) {
    // Installed earlier and the restart declined: nothing more to do.
    return {};
  }
  // A rename cannot replace a folder that has contents, so a tree left from an earlier attempt has
  // to go first.
  if (fs::symlink_status(tree, error).type() != fs::file_type::not_found) {
    fs::remove_all(tree, error);
    if (error) return refuse("install: cannot remove the old " + tree.string());
  }
  fs::rename(incoming, tree, error);
  if (error) return refuse("install: cannot move the tree into place: " + error.message());
  cleanup.path = tree;  // until current points at it

  // 4: the one atomic step.
  const fs::path link = root / "current.new";
  // A link left by an interrupted run would make create_symlink fail. remove takes away the link,
  // not the tree it names.
  fs::remove(link, error);
  fs::create_symlink(fs::path("versions") / version, link, error);
  if (error) return refuse("install: cannot create current.new: " + error.message());
  // The tree's new name must be on disk before the link moves, or a power loss could leave
  // `current` naming a tree that is not there.
  if (!sync_path(versions, O_RDONLY | O_DIRECTORY)) {
    fs::remove(link, error);
    return refuse("install: cannot sync the versions folder");
  }
  // rename replaces the old link in one step, so a reader finds either the old or the new version
  // and never a missing `current`.
  fs::rename(link, current, error);
  if (error) {
    std::error_code ignored;
    fs::remove(link, ignored);
    return refuse("install: cannot switch current: " + error.message());
  }
  // The new tree is now live, so the guard must let go of it before anything else happens. What
  // follows does not turn the result into a failure.
  cleanup.path.clear();
  sync_path(root, O_RDONLY | O_DIRECTORY);

  // 5: keep the new and the running version, remove older versions. What
  // is not a version tree (or is newer) was put there by someone else.
  const auto installed = parse_semantic_version(version);
  for (const auto& entry : fs::directory_iterator(versions, error)) {
    const std::string name = entry.path().filename().string();
    if (name == version || name == running_tree) continue;
    const auto other = parse_semantic_version(name);
    // With 1.4.0 installed and 1.3.0 running, 1.2.0 is removed, while 1.5.0 and a folder whose
    // name is no version stay. Equal precedence also keeps a tree.
    if (!other || !installed || compare_precedence(*other, *installed) >= 0) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
  return {};
}

}  // namespace QuiloRuzorur::updater::detail
