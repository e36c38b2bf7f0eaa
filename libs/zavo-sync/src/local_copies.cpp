// Never destroying local data: a local file that a download would replace,
// or a server deletion would remove, and that differs from what the engine
// last synced there, is moved aside under its clash-marked name and recorded
// as a conflict. The unfinished downloads of an item whose download has
// ended for good are removed.
#include "local_copies.hpp"

#include <set>
#include <system_error>

#include "log.hpp"
#include "worker.hpp"
#include "zavo_api/chunked.hpp"
#include "zavo_core/naming.hpp"
#include "zavo_fs/resume.hpp"
#include "zavo_sync/local_paths.hpp"

namespace zavo_sync::detail {

namespace fs = std::filesystem;

bool holds_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && (fs::is_regular_file(status) || fs::is_symlink(status));
}

bool differs_from_synced(const fs::path& path, const std::optional<std::string>& synced_sha256) {
  if (!synced_sha256) return true;
  const auto actual = zavo_api::chunked::sha256_file(path);
  return !actual || *actual != *synced_sha256;
}

}  // namespace zavo_sync::detail

namespace zavo_sync::engine {

namespace fs = std::filesystem;
using zavo_core::Result;
using zavo_core::error::Error;

namespace {

// How long a path the engine moved a local file from or to counts as its own.
constexpr std::uint64_t kKeptCopyIgnoreSeconds = 60;
// Marked names tried before giving up: the item's ULID, then ULID-2, -3, ...
constexpr int kKeptNameTries = 100;

}  // namespace

Result<fs::path> EngineWorker::keep_local_copy(const fs::path& path, std::string_view item_ulid) {
  ZAVO_TRY(kept, kept_copy_place(path, item_ulid));
  // The conflict is recorded first: when the move then fails, or the
  // process ends in between, the next attempt finds the file still in place
  // and moves it to the same name, and the record is already there.
  ZAVO_TRY_VOID(record_kept_copy(kept, item_ulid));
  ZAVO_TRY_VOID(move_kept_copy(path, kept, item_ulid));
  refresh_conflict_count();
  return kept;
}

Result<fs::path> EngineWorker::kept_copy_place(const fs::path& path,
                                               std::string_view item_ulid) const {
  const auto roots = local_paths::allowed_roots(settings());
  ZAVO_TRY_VOID(local_paths::check_inside(roots, path, local_paths::Reach::StrictlyBelow, "keep"));
  const std::string name = path.filename().native();
  std::optional<fs::path> kept;
  for (int n = 1; n <= kKeptNameTries && !kept; ++n) {
    std::string tag(item_ulid);
    if (n > 1) tag += "-" + std::to_string(n);
    const std::string marked = zavo_core::naming::clash_marked_name(name, tag);
    if (marked.size() > local_paths::kMaxNameBytes) {
      return zavo_core::fail(Error::other("cannot keep the local file " + path.string() +
                                          ": its marked name is too long"));
    }
    ZAVO_TRY(candidate, local_paths::child_path(path.parent_path(), marked));
    std::error_code ec;
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) {
      kept = std::move(candidate);
    }
  }
  if (!kept) {
    return zavo_core::fail(
        Error::other("cannot keep the local file " + path.string() + ": no free name beside it"));
  }
  ZAVO_TRY_VOID(local_paths::check_inside(roots, *kept, local_paths::Reach::StrictlyBelow, "keep"));
  return *kept;
}

Result<void> EngineWorker::record_kept_copy(const fs::path& kept,
                                            std::string_view item_ulid) const {
  return store_.insert_conflict(item_ulid, local_paths::path_text(kept.filename()),
                                std::string(item_ulid), local_paths::path_text(kept));
}

Result<void> EngineWorker::move_kept_copy(const fs::path& path, const fs::path& kept,
                                          std::string_view item_ulid) {
  own_removals_.insert(path, kKeptCopyIgnoreSeconds);
  own_removals_.insert(kept, kKeptCopyIgnoreSeconds);
  ignore_.insert(kept, kKeptCopyIgnoreSeconds);
  std::error_code ec;
  fs::rename(path, kept, ec);
  if (ec) {
    return zavo_core::fail(
        Error::other("cannot keep the local file " + path.string() + ": " + ec.message()));
  }
  zavo_sync::detail::engine_log()->warn(
      "local file differs from its last synced version — kept as \"{}\" item={} path={}",
      local_paths::path_text(kept.filename()), item_ulid, local_paths::path_text(path));
  return {};
}

void EngineWorker::drop_stranded_partials(std::string_view item_ulid,
                                          const std::optional<zavo_api::records::Item>& item) {
  std::set<fs::path> folders;
  if (item) {
    if (auto directory = parent_directory(item->folder_ulid)) folders.insert(*directory);
  }
  if (auto stored = store_.get_item(item_ulid); stored && *stored) {
    if (auto directory = parent_directory((*stored)->folder_ulid)) folders.insert(*directory);
    if (!(*stored)->local_path.empty()) {
      folders.insert(fs::path((*stored)->local_path).parent_path());
    }
  }
  if (folders.empty()) folders.insert(sync_root());
  const auto roots = local_paths::allowed_roots(settings());
  for (const auto& folder : folders) {
    if (local_paths::check_inside(roots, folder, local_paths::Reach::RootOrBelow, "clean up")) {
      zavo_fs::resume::remove_partials(folder, item_ulid);
    }
  }
}

}  // namespace zavo_sync::engine
