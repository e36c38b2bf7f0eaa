// The initial reconcile: rebuild the engine's picture of the account from
// the server's folder tree and item listings, give every visited folder its
// local directory, and settle the point polling continues from. Nothing
// local is read or uploaded, and no item row is deleted here.
//
// The cursor: a stored one is kept. The reconcile sees only the server's
// present tree; the moves and deletions made since the last poll reach the
// local tree only through the feed, so jumping to the feed's current
// position would leave deleted files behind and moved files in both places.
// An account without a cursor (new, or reset by a resync, whose eviction
// pass catches deletions) takes the feed's position before the walk and
// stores it at once: changes made while the walk runs, or after a walk that
// was cut short, are then still read from the feed.
#include "worker.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>
#include <vector>

#include "fetch_ahead.hpp"
#include "folder_places.hpp"
#include "item_rows.hpp"
#include "log.hpp"
#include "zavo_core/naming.hpp"
#include "zavo_sync/folder_paths.hpp"
#include "zavo_sync/local_paths.hpp"

namespace zavo_sync::engine {

namespace fs = std::filesystem;
using zavo_core::Result;
using zavo_state::store::FolderRecord;
using zavo_sync::detail::ListingAhead;

namespace {

// How long directories the reconcile created count as the engine's own.
constexpr std::uint64_t kReconcileIgnoreSeconds = 30;

void make_directory(const fs::path& path) {
  std::error_code ignored;  // a folder that cannot be made fails its downloads later
  fs::create_directories(path, ignored);
}

// The sync root and every enabled mapping's directory, made and marked as
// the engine's own.
void make_local_roots(EngineWorker& worker, const EngineSettings& snapshot) {
  make_directory(snapshot.sync_root);
  for (const auto& mapping : snapshot.mappings) {
    if (!mapping.enabled) continue;
    make_directory(mapping.local_path);
    worker.ignore().insert(mapping.local_path, kReconcileIgnoreSeconds);
  }
}

// The cursor polling continues from: the stored one, or the feed's
// current position, stored at once.
Result<std::int64_t> reconcile_cursor(EngineWorker& worker) {
  ZAVO_TRY(stored_cursor, worker.store().get_cursor());
  std::int64_t cursor = stored_cursor;
  if (cursor <= 0) {
    ZAVO_TRY(current,
             zavo_core::with_context(worker.api().get_cursor(worker.loop_stop()), "cursor"));
    ZAVO_TRY_VOID(worker.store().set_cursor(current.cursor));
    cursor = current.cursor;
  }
  return cursor;
}

}  // namespace

Result<void> EngineWorker::initial_reconcile() {
  pending_downloads_.reset();
  auto outcome = reconcile_tree();
  pending_downloads_.reset();
  shared_->reconcile_owed = !outcome;
  return outcome;
}

Result<void> EngineWorker::reconcile_tree() {
  const auto log = zavo_sync::detail::engine_log();
  log->info("starting initial reconcile");

  const EngineSettings snapshot = settings();
  note_placed_mappings(snapshot.mappings);
  make_local_roots(*this, snapshot);
  ZAVO_TRY(cursor, reconcile_cursor(*this));
  ZAVO_TRY(tree, zavo_core::with_context(api_.folder_tree(loop_stop()), "folder tree"));

  std::vector<zavo_sync::detail::FolderPlace> places;
  for (auto& place : zavo_sync::detail::place_folders(tree, snapshot)) {
    if (place.reached) places.push_back(std::move(place));
  }
  std::vector<std::string> ulids;
  ulids.reserve(places.size());
  for (const auto& place : places) ulids.push_back(place.node->ulid);
  // The listing runs ahead on a request worker, so the next page is on its
  // way while this one's rows are written.
  ListingAhead listing(request_workers(), api_, std::move(ulids), "list items", loop_stop());

  for (std::size_t index = 0; index < places.size(); ++index) {
    const auto& place = places[index];
    const auto& node = *place.node;

    // A folder whose name cannot become a directory still gets its row and
    // its items' rows, with no local path.
    if (!place.directory) {
      log->warn("remote folder has no local directory ulid={} path={}", node.ulid,
                place.remote_path);
    }
    ZAVO_TRY(folder_path, settle_folder_directory(node.ulid, place.directory));
    if (place.directory) ignore_.insert(*place.directory, kReconcileIgnoreSeconds);
    ZAVO_TRY_VOID(zavo_sync::detail::write_folder_row(store_, FolderRecord{
                                                                  .ulid = node.ulid,
                                                                  .name = node.name,
                                                                  .parent_ulid = place.parent_ulid,
                                                                  .local_path = folder_path,
                                                              }));
    std::optional<fs::path> directory;
    if (!folder_path.empty()) directory = fs::path(folder_path);
    ZAVO_TRY_VOID(write_listed_folder(listing, index, node.ulid, directory));
  }

  if (auto refreshed = do_refresh_folder(std::nullopt); !refreshed) {
    log->warn("folder reconciliation after initial sync failed error={}",
              refreshed.error().full_text());
  }

  const std::int64_t count = store_.count_items().value_or(0);
  status_.update([&](SyncStatus& record) {
    record.cursor = cursor;
    record.running = true;
    record.items_synced = count;
  });
  return {};
}

Result<void> EngineWorker::write_listed_folder(ListingAhead& listing, std::size_t index,
                                               const std::string& folder_ulid,
                                               const std::optional<fs::path>& directory) {
  const auto log = zavo_sync::detail::engine_log();
  for (;;) {
    auto step = listing.next();
    if (!step || step->folder != index) {
      return zavo_core::fail(zavo_core::error::Error::other("the folder listing ended early"));
    }
    switch (step->kind) {
      case ListingAhead::Step::Kind::End:
        return {};
      case ListingAhead::Step::Kind::Failed:
        // One folder the server will not list must not hold back the rest
        // of the account, nor the change feed behind an ever-repeated
        // reconcile. Its items are listed again by the next reconcile.
        if (ListingAhead::stops_the_listing(*step->error)) {
          return zavo_core::fail(std::move(*step->error));
        }
        log->warn("folder listing refused, skipped until the next reconcile folder={} error={}",
                  folder_ulid, step->error->root()->text());
        return {};
      case ListingAhead::Step::Kind::Page: {
        // A page's rows and the jobs they queue are committed together; a
        // page cut short is listed again by the next reconcile.
        ZAVO_TRY(transaction, store_.transaction());
        for (const auto& item : step->items) ZAVO_TRY_VOID(reconcile_item(item, directory));
        ZAVO_TRY_VOID(transaction.commit());
        break;
      }
    }
  }
}

Result<void> EngineWorker::reconcile_item(const zavo_api::records::Item& item,
                                          const std::optional<fs::path>& directory) {
  std::string path_text;
  if (directory) {
    const auto path =
        local_paths::child_path(*directory, local_paths::local_file_name(item.name, item.ulid));
    if (path) path_text = local_paths::path_text(*path);
  }
  ZAVO_TRY(stored, store_.get_item(item.ulid));
  const bool changed = !stored || stored->version_number != item.version_number;
  // A file the item already has elsewhere (moved on the server
  // since the last poll) keeps its row path until the move job
  // has carried it over; rewriting the path alone would strand it.
  if (stored && !stored->local_path.empty() && stored->local_path != path_text &&
      !path_text.empty()) {
    drop_partials_left_at(item.ulid, stored->local_path, path_text);
    if (local_paths::exists_following_links(item_file(item.ulid, stored->local_path))) {
      path_text = stored->local_path;
      ZAVO_TRY_VOID(enqueue(JobKind::ApplyMove{item.ulid}).map([](std::int64_t) {}));
    }
  }
  // The download is queued before the row is written: a row
  // written without its job would look unchanged to a repeated
  // reconcile, and the item would never be fetched. One still pending
  // from an earlier start is enough: every start before the downloads
  // finish would otherwise queue each item once more.
  // Settings are read only for a changed item: an unchanged row
  // keeps its version either way.
  const bool mirrored = changed && settings().mirror_contents;
  if (mirrored) {
    ZAVO_TRY(pending, download_pending(item.ulid));
    if (!pending) ZAVO_TRY_VOID(enqueue(JobKind::Download{item.ulid}).map([](std::int64_t) {}));
  }
  auto row = zavo_sync::detail::item_row(item, std::move(path_text),
                                         stored ? stored->sha256 : std::nullopt, clock().now());
  if (mirrored) row.version_number = zavo_sync::detail::local_file_version(stored);
  return zavo_sync::detail::write_item_row(store_, row, stored);
}

Result<bool> EngineWorker::download_pending(const std::string& item_ulid) {
  if (!pending_downloads_) {
    const JobKind download{JobKind::Download{}};
    ZAVO_TRY(payloads, store_.pending_job_payloads(download.tag()));
    pending_downloads_.emplace();
    for (const auto& payload : payloads) {
      const auto job = JobKind::from_json(payload);
      if (!job) continue;
      if (const auto* queued = std::get_if<JobKind::Download>(&job->variant())) {
        pending_downloads_->insert(queued->item_ulid);
      }
    }
  }
  return !pending_downloads_->insert(item_ulid).second;
}

}  // namespace zavo_sync::engine
