// The requests that carry the user's own changes to the server: create,
// modify and delete, with their name and content-path checks.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "internal.hpp"
#include "quilo_ruzorur/fpipc.hpp"
#include "zavo_core/naming.hpp"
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

// A folder of its own in `cache` for one staged file, so that two creates
// of one name, or a name equal to a fetched ULID, never meet.
Result<fs::path> make_stage_folder(const fs::path& cache) {
  std::string pattern = (cache / ".stage-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(last_error());
  return fs::path(pattern);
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

Result<fs::path> check_content_path(std::string_view text) {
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
  // the folder is resolved, the file itself is not followed (it is a regular
  // file, checked above).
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
  const fs::path checked = *folder / given.filename();
  return checked;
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
  std::error_code created;
  fs::create_directories(cache, created);
  if (created) return fail(created);
  ZAVO_TRY(stage, make_stage_folder(cache));
  const auto drop_stage = [&] {
    std::error_code ignored;
    fs::remove_all(stage, ignored);
  };
  const fs::path staged = stage / std::string(name);
  if (staged.parent_path() != stage) {
    drop_stage();
    return fail(message_error("name escapes the cache directory"));
  }
  std::error_code moved;
  fs::rename(content, staged, moved);
  if (moved) {
    drop_stage();
    return fail(moved);
  }

  auto uploaded = runtime.engine.upload_now(staged, std::nullopt, parent);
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
    auto uploaded = runtime.engine.upload_now(content, std::string(ulid), std::nullopt);
    std::error_code ignored;
    fs::remove(content, ignored);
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
