// The requests that carry the user's own changes to the server: create,
// modify and delete, with their name and content-path checks.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include "internal.hpp"
#include "quilo_ruzorur/fpipc.hpp"
#include "zavo_core/naming.hpp"
#include "zavo_core/unique_fd.hpp"
#include "zavo_fs/private_dir.hpp"
#include "zavo_state/paths.hpp"

namespace QuiloRuzorur::fpipc {

namespace fs = std::filesystem;
using detail::message_error;
using zavo_core::fail;
using zavo_core::Result;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::optional<zavo_api::client::MoveTarget> move_target(
    const std::optional<std::optional<std::string>>& parent) {
  if (!parent) return std::nullopt;
  if (!*parent) return zavo_api::client::MoveTarget::top();
  return zavo_api::client::MoveTarget::into(**parent);
}

std::string debug_text(const std::optional<std::string>& ulid) {
  return ulid ? "Some(\"" + *ulid + "\")" : std::string("None");
}

// The folder through realpath; nothing when it cannot be resolved.
std::optional<fs::path> real_folder(const fs::path& folder) {
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved) == nullptr) return std::nullopt;
  return fs::path(resolved);
}

// Opens the folder `relative` below the (resolved) folder `top`, one
// component at a time and none of them a link: the folder opened is the one
// that was checked, whatever is renamed meanwhile.
Result<zavo_core::UniqueFd> open_folder_below(const fs::path& top, const fs::path& relative) {
  zavo_core::UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return fail(last_error());
  for (const auto& part : relative) {
    zavo_core::UniqueFd next(
        ::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return fail(last_error());
    folder = std::move(next);
  }
  return folder;
}

// Opens the entry `name` of `folder` for reading and checks, on the open
// file, that it is a regular file of the user's alone. A pipe or device put
// there meanwhile neither blocks the open nor passes.
Result<zavo_core::UniqueFd> open_content_file(int folder, const std::string& name) {
  zavo_core::UniqueFd file(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ELOOP) return fail(message_error("content path is not a regular file"));
    return fail(last_error());
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail(last_error());
  if (!S_ISREG(status.st_mode)) return fail(message_error("content path is not a regular file"));
  if (status.st_uid != ::geteuid()) {
    return fail(message_error("content file is not the user's own"));
  }
  // A second name means the same bytes live elsewhere too, perhaps as a
  // file of the user's outside the shared folder.
  if (status.st_nlink != 1) return fail(message_error("content file has other links"));
  return file;
}

// Whether the entry `name` of `folder` is still the open file `file`.
bool still_names(int folder, const std::string& name, int file) {
  struct stat entry {};
  struct stat opened {};
  return ::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(file, &opened) == 0 && entry.st_dev == opened.st_dev &&
         entry.st_ino == opened.st_ino;
}

// A folder of its own in the cache folder `cache` for one staged file, so
// that two creates of one name, or a name equal to a fetched ULID, never
// meet. Its name, and the folder opened without following a link.
Result<std::pair<std::string, zavo_core::UniqueFd>> make_stage_folder(int cache) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string name = ".stage-";
    for (int i = 0; i < 10; ++i) name += kLetters[random() % kLetters.size()];
    if (::mkdirat(cache, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(last_error());
    }
    zavo_core::UniqueFd stage(
        ::openat(cache, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!stage.valid()) return fail(last_error());
    return std::pair{std::move(name), std::move(stage)};
  }
  return fail(std::make_error_code(std::errc::file_exists));
}

}  // namespace

Result<void> check_cache_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return fail(InvalidName{"invalid name"});
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return fail(InvalidName{"invalid name"});
  }
  if (auto refusal = zavo_core::naming::check_name(name)) return fail(InvalidName{*refusal});
  return {};
}

Result<ContentFile> check_content_path(std::string_view text) {
  if (text.empty() || text.front() != '/') {
    return fail(message_error("content path must be absolute"));
  }
  if (text.find('\0') != std::string_view::npos) {
    return fail(message_error("file name contained an unexpected NUL byte"));
  }
  const fs::path given{std::string(text)};
  struct stat status {};
  if (::lstat(given.c_str(), &status) != 0) return fail(last_error());
  if (!S_ISREG(status.st_mode)) return fail(message_error("content path is not a regular file"));

  // Only the extension's hand-over folders inside the shared folder qualify:
  // the folder is resolved, the file itself is not followed.
  const auto outside = [] {
    return fail(message_error("content path is outside the shared folder"));
  };
  const auto folder = real_folder(given.parent_path());
  const auto shared = real_folder(zavo_state::paths::shared_data_dir());
  if (!folder || !shared) return outside();
  const fs::path relative = folder->lexically_relative(*shared);
  if (relative.empty() || relative == "." || *relative.begin() == ".." ||
      *relative.begin() == "fp-thumbs") {
    return outside();
  }
  ZAVO_TRY(opened_folder, open_folder_below(*shared, relative));
  ZAVO_TRY(file, open_content_file(opened_folder.get(), given.filename().string()));
  return ContentFile{*folder / given.filename(), std::move(opened_folder), std::move(file)};
}

Result<Response> do_create(const AppContext& context, std::string_view account,
                           const std::optional<std::string>& parent, std::string_view name,
                           const std::optional<std::string>& path) {
  if (parent && !is_ulid(*parent)) return fail(message_error("invalid parent id"));
  ZAVO_TRY_VOID(check_cache_name(name));
  ZAVO_TRY(runtime, running_account(context, account));

  if (!path) {
    auto folder = runtime.api.create_folder(
        name, parent ? std::optional<std::string_view>(*parent) : std::nullopt);
    if (!folder) return fail(message_error("create folder: " + folder.error().text()));
    detail::log()->info("folder created from Finder account={} ulid={}", account, folder->ulid);
    return Response::with_ulid(folder->ulid);
  }

  ZAVO_TRY(content, check_content_path(*path));
  const fs::path cache = cache_dir();
  ZAVO_TRY(cache_folder, zavo_fs::open_private_dir(cache));
  ZAVO_TRY(stage, make_stage_folder(cache_folder.get()));
  const auto drop_stage = [&] { (void)zavo_fs::remove_entry(cache_folder.get(), stage.first); };
  const fs::path staged = cache / stage.first / std::string(name);
  if (staged.parent_path() != cache / stage.first) {
    drop_stage();
    return fail(message_error("name escapes the cache directory"));
  }
  // The entry checked is moved by its folder's descriptor; the bytes sent
  // are the open file's, whatever the move took along.
  if (::renameat(content.folder.get(), content.path.filename().c_str(), stage.second.get(),
                 std::string(name).c_str()) != 0) {
    const auto moved = last_error();
    drop_stage();
    return fail(moved);
  }

  auto uploaded = runtime.engine.upload_now(content.file.get(), staged, std::nullopt, parent);
  drop_stage();
  if (!uploaded) return fail(std::move(uploaded.error()));
  detail::log()->info("file created from Finder account={} ulid={}", account,
                      debug_text(*uploaded));
  if (!*uploaded) return Response::success();
  return Response::with_ulid(**uploaded);
}

Result<Response> do_modify(const AppContext& context, std::string_view account,
                           std::string_view ulid, bool is_folder,
                           const std::optional<std::string>& path,
                           const std::optional<std::string>& name,
                           const std::optional<std::optional<std::string>>& parent) {
  if (!is_ulid(ulid)) return fail(message_error("invalid item id"));
  if (parent && *parent && !is_ulid(**parent)) return fail(message_error("invalid parent id"));
  if (name) ZAVO_TRY_VOID(check_cache_name(*name));
  ZAVO_TRY(runtime, running_account(context, account));

  if (name || parent) {
    const auto new_name = name ? std::optional<std::string_view>(*name) : std::nullopt;
    if (is_folder) {
      auto done = runtime.api.update_folder(ulid, new_name, move_target(parent));
      if (!done) return fail(message_error("rename folder: " + done.error().text()));
    } else {
      auto done = runtime.api.update_item(ulid, new_name, move_target(parent));
      if (!done) return fail(message_error("rename item: " + done.error().text()));
    }
  }

  if (path) {
    if (is_folder) return fail(message_error("folders carry no content"));
    ZAVO_TRY(content, check_content_path(*path));
    auto uploaded = runtime.engine.upload_now(content.file.get(), content.path, std::string(ulid),
                                              std::nullopt);
    // Removed only while its name still holds the file that was sent.
    const std::string name_in_folder = content.path.filename().string();
    if (still_names(content.folder.get(), name_in_folder, content.file.get())) {
      (void)::unlinkat(content.folder.get(), name_in_folder.c_str(), 0);
    }
    if (!uploaded) return fail(std::move(uploaded.error()));
  }

  detail::log()->info("modified from Finder account={} ulid={}", account, ulid);
  return Response::with_ulid(std::string(ulid));
}

Result<Response> do_delete(const AppContext& context, std::string_view account,
                           std::string_view ulid, bool is_folder) {
  if (!is_ulid(ulid)) return fail(message_error("invalid item id"));
  ZAVO_TRY(runtime, running_account(context, account));
  if (is_folder) {
    auto done = runtime.api.delete_folder(ulid);
    if (!done) return fail(message_error("delete folder: " + done.error().text()));
  } else {
    auto done = runtime.api.delete_item(ulid);
    if (!done) return fail(message_error("delete item: " + done.error().text()));
  }
  detail::log()->info("deleted from Finder account={} ulid={}", account, ulid);
  return Response::success();
}

}  // namespace QuiloRuzorur::fpipc
