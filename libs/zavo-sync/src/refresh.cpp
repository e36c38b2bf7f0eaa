// The folder refresh: the folders table rewritten from the server's whole
// folder tree. A folder gets its local directory by the reconcile's rule,
// so a folder created, renamed or moved on the server while the engine
// runs has its directory where a restart would put it (a renamed folder's
// directory is renamed, with the stored paths below it). A folder the
// server no longer has takes its items with it: their files go the way a
// server deletion of each would, and its directory goes when left empty.
#include "worker.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "folder_places.hpp"
#include "item_rows.hpp"
#include "log.hpp"
#include "zavo_sync/local_paths.hpp"
#include "zavo_sync/upload_rules.hpp"

namespace zavo_sync::engine {

namespace fs = std::filesystem;
using zavo_core::Result;

namespace {

// How long directories the refresh made or moved count as the engine's own.
constexpr std::uint64_t kRefreshIgnoreSeconds = 30;

bool strictly_inside(const std::vector<fs::path>& roots, const fs::path& path) {
  return local_paths::check_inside(roots, path, local_paths::Reach::StrictlyBelow, "change")
      .has_value();
}

}  // namespace

Result<std::string> EngineWorker::settle_folder_directory(
    std::string_view folder_ulid, const std::optional<fs::path>& directory) {
  if (!directory) return std::string();
  const std::string wanted = local_paths::path_text(*directory);
  ZAVO_TRY(stored, store_.get_folder(folder_ulid));
  const std::string had = stored ? stored->local_path : std::string();

  std::error_code ec;
  if (!had.empty() && had != wanted) {
    const fs::path old_directory(had);
    const auto roots = local_paths::allowed_roots(settings());
    const bool movable =
        strictly_inside(roots, old_directory) && strictly_inside(roots, *directory);
    if (movable && fs::is_directory(fs::symlink_status(old_directory, ec))) {
      if (fs::exists(fs::symlink_status(*directory, ec))) {
        zavo_sync::detail::engine_log()->warn(
            "folder directory not moved, the new place is taken ulid={} from={} to={}", folder_ulid,
            had, wanted);
        return had;
      }
      ignore_.insert(old_directory, kRefreshIgnoreSeconds);
      ignore_.insert(*directory, kRefreshIgnoreSeconds);
      fs::create_directories(directory->parent_path(), ec);
      fs::rename(old_directory, *directory, ec);
      if (ec) {
        zavo_sync::detail::engine_log()->warn(
            "folder directory not moved ulid={} from={} to={} error={}", folder_ulid, had, wanted,
            ec.message());
        return had;
      }
      // The rows below follow the directory; should this fail, the next
      // refresh finds the old directory gone and rewrites them then.
      ZAVO_TRY_VOID(store_.rewrite_path_prefix(had, wanted));
      return wanted;
    }
    if (movable && !fs::exists(fs::symlink_status(old_directory, ec))) {
      // Nothing on disk to carry (or it was carried before the rows were).
      ZAVO_TRY_VOID(store_.rewrite_path_prefix(had, wanted));
    }
  }
  ignore_.insert(*directory, kRefreshIgnoreSeconds);
  fs::create_directories(*directory, ec);  // a folder that cannot be made fails its downloads
  return wanted;
}

Result<void> EngineWorker::do_refresh_folder(const std::optional<std::string>& folder_ulid) {
  const auto log = zavo_sync::detail::engine_log();
  log->debug("refreshing folder tree folder_ulid={}", debug_text(folder_ulid));

  auto tree = with_context(api_.folder_tree(loop_stop()), "folder tree");
  if (!tree) return zavo_core::fail(std::move(tree).error());

  // The whole tree's rows are one page: committed together.
  ZAVO_TRY(transaction, store_.transaction());
  std::set<std::string> seen;
  for (const auto& place : zavo_sync::detail::place_folders(*tree, settings())) {
    const auto& node = *place.node;
    seen.insert(node.ulid);

    std::string local_path;
    if (place.reached) {
      ZAVO_TRY(settled, settle_folder_directory(node.ulid, place.directory));
      local_path = std::move(settled);
    } else if (auto stored = store_.get_folder(node.ulid); stored && *stored) {
      // A folder the reconcile does not reach keeps what it had.
      local_path = std::move((*stored)->local_path);
    }
    ZAVO_TRY_VOID(
        zavo_sync::detail::write_folder_row(store_, zavo_state::store::FolderRecord{
                                                        .ulid = node.ulid,
                                                        .name = node.name,
                                                        .parent_ulid = place.parent_ulid,
                                                        .local_path = std::move(local_path),
                                                    }));
  }
  ZAVO_TRY_VOID(transaction.commit());

  ZAVO_TRY(stored, store_.list_folders());
  std::vector<zavo_state::store::FolderRecord> vanished;
  for (auto& folder : stored) {
    if (!seen.contains(folder.ulid)) vanished.push_back(std::move(folder));
  }
  if (vanished.empty()) return {};
  return clear_vanished_folders(std::move(vanished));
}

// The folder's deletion reaches its items here when the feed's own
// deletions of them cannot (a deletion made while the engine was stopped,
// read after a reconcile that already refreshed the folders). It runs in
// the order a job batch does, for the same reasons: the files are read (and
// hashed) before any write, so the write lock is never held across them;
// the conflicts of the local copies kept aside are committed before any
// file moves, so a crash in between leaves each file in place with its
// conflict recorded, and the next refresh moves it to the same name; the
// rows go last, so a crash before them leaves rows whose files are gone,
// which the next refresh removes.
Result<void> EngineWorker::clear_vanished_folders(
    std::vector<zavo_state::store::FolderRecord> vanished) {
  const auto log = zavo_sync::detail::engine_log();
  // Innermost first, so that a directory is empty by the time it is looked at.
  std::sort(vanished.begin(), vanished.end(),
            [](const auto& a, const auto& b) { return a.local_path.size() > b.local_path.size(); });
  std::vector<LocalRemoval> removals;
  for (const auto& folder : vanished) {
    log->debug("folder vanished server-side ulid={} name={}", folder.ulid, folder.name);
    ZAVO_TRY(items, store_.list_items_in_folder(folder.ulid));
    for (const auto& item : items) {
      ZAVO_TRY(removal, plan_local_removal(item));
      removals.push_back(std::move(removal));
    }
  }

  bool any_kept = false;
  for (auto& removal : removals) {
    if (!removal.keep) continue;
    ZAVO_TRY(kept, kept_copy_place(removal.path, removal.item_ulid));
    removal.kept = std::move(kept);
    any_kept = true;
  }
  if (any_kept) {
    ZAVO_TRY(transaction, store_.transaction());
    for (const auto& removal : removals) {
      if (removal.keep) ZAVO_TRY_VOID(record_kept_copy(removal.kept, removal.item_ulid));
    }
    ZAVO_TRY_VOID(transaction.commit());
  }
  for (const auto& removal : removals) ZAVO_TRY_VOID(carry_out_removal(removal));
  if (any_kept) refresh_conflict_count();

  const auto roots = local_paths::allowed_roots(settings());
  for (const auto& folder : vanished) {
    if (folder.local_path.empty() || !strictly_inside(roots, folder.local_path)) continue;
    // Only an empty directory goes; anything left in it is kept.
    std::error_code ignored;
    if (fs::is_directory(fs::symlink_status(folder.local_path, ignored)) &&
        fs::is_empty(folder.local_path, ignored)) {
      ignore_.insert(folder.local_path, kRefreshIgnoreSeconds);
      fs::remove(folder.local_path, ignored);
    }
  }

  ZAVO_TRY(transaction, store_.transaction());
  for (const auto& folder : vanished) {
    ZAVO_TRY_VOID(store_.delete_items_in_folder(folder.ulid));
    ZAVO_TRY_VOID(store_.delete_folder(folder.ulid));
  }
  return transaction.commit();
}

}  // namespace zavo_sync::engine
