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
#include "zavo_sync/engine.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "item_pages.hpp"
#include "item_rows.hpp"
#include "log.hpp"
#include "zavo_core/naming.hpp"
#include "zavo_sync/folder_paths.hpp"
#include "zavo_sync/local_paths.hpp"

namespace zavo_sync::engine {

namespace fs = std::filesystem;
using zavo_core::Result;
using zavo_state::store::FolderRecord;
using zavo_sync::detail::PageWalk;

namespace {

// How long directories the reconcile created count as the engine's own.
constexpr std::uint64_t kReconcileIgnoreSeconds = 30;

// One folder waiting on the walk's stack.
struct WalkEntry {
  const zavo_api::records::FolderTreeNode* node = nullptr;
  std::string parent_remote_path;
  std::optional<std::string> parent_ulid;
  std::vector<std::string> parent_chain;
};

void make_directory(const fs::path& path) {
  std::error_code ignored;  // a folder that cannot be made fails its downloads later
  fs::create_directories(path, ignored);
}

}  // namespace

Result<void> Engine::initial_reconcile() const {
  auto outcome = reconcile_tree();
  shared_->reconcile_owed = !outcome;
  return outcome;
}

Result<void> Engine::reconcile_tree() const {
  const auto log = zavo_sync::detail::engine_log();
  log->info("starting initial reconcile");

  const EngineSettings snapshot = settings();
  std::vector<EngineMapping> enabled;
  std::copy_if(snapshot.mappings.begin(), snapshot.mappings.end(), std::back_inserter(enabled),
               [](const EngineMapping& mapping) { return mapping.enabled; });
  const fs::path& sync_root = snapshot.sync_root;
  const auto roots = local_paths::allowed_roots(snapshot);

  make_directory(sync_root);
  std::set<std::string> excluded;
  for (const auto& mapping : enabled) {
    make_directory(mapping.local_path);
    ignore_.insert(mapping.local_path, kReconcileIgnoreSeconds);
    excluded.insert(mapping.excluded_folder_ids.begin(), mapping.excluded_folder_ids.end());
  }

  ZAVO_TRY(stored_cursor, store_.get_cursor());
  std::int64_t cursor = stored_cursor;
  if (cursor <= 0) {
    ZAVO_TRY(current, zavo_core::with_context(api_.get_cursor(), "cursor"));
    ZAVO_TRY_VOID(store_.set_cursor(current.cursor));
    cursor = current.cursor;
  }

  ZAVO_TRY(tree, zavo_core::with_context(api_.folder_tree(), "folder tree"));

  std::vector<WalkEntry> stack;
  for (auto it = tree.rbegin(); it != tree.rend(); ++it)
    stack.push_back(WalkEntry{&*it, {}, {}, {}});
  while (!stack.empty()) {
    WalkEntry entry = std::move(stack.back());
    stack.pop_back();
    const auto& node = *entry.node;
    if (excluded.contains(node.ulid)) continue;

    const std::string remote_path =
        entry.parent_remote_path.empty() ? node.name : entry.parent_remote_path + "/" + node.name;
    std::vector<std::string> chain{node.ulid};
    chain.insert(chain.end(), entry.parent_chain.begin(), entry.parent_chain.end());
    const EngineMapping* mapping = mapping_for_chain(enabled, chain);

    // A folder whose name cannot become a directory still gets its row and
    // its items' rows, with no local path.
    auto directory =
        compute_local_path_for_folder(sync_root, enabled, mapping, node.ulid, remote_path);
    if (directory &&
        !local_paths::check_inside(roots, *directory, local_paths::Reach::RootOrBelow, "create")) {
      directory.reset();
    }
    if (directory) {
      make_directory(*directory);
      ignore_.insert(*directory, kReconcileIgnoreSeconds);
    } else {
      log->warn("remote folder has no local directory ulid={} path={}", node.ulid, remote_path);
    }

    ZAVO_TRY_VOID(store_.upsert_folder(FolderRecord{
        .ulid = node.ulid,
        .name = node.name,
        .parent_ulid = entry.parent_ulid,
        .local_path = directory ? local_paths::path_text(*directory) : std::string(),
    }));

    ZAVO_TRY_VOID(zavo_sync::detail::for_each_item_page(
        api_, node.ulid, "list items",
        [&](const std::vector<zavo_api::records::Item>& items) -> Result<PageWalk> {
          for (const auto& item : items) {
            std::string path_text;
            if (directory) {
              const auto path = local_paths::child_path(
                  *directory,
                  zavo_core::naming::sanitize_for(item.name, zavo_core::naming::RuleSet::MacOs));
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
              if (local_paths::exists_following_links(stored->local_path)) {
                path_text = stored->local_path;
                ZAVO_TRY_VOID(enqueue(JobKind::ApplyMove{item.ulid}).map([](std::int64_t) {}));
              }
            }
            // The download is queued before the row is written: a row
            // written without its job would look unchanged to a repeated
            // reconcile, and the item would never be fetched.
            if (changed && settings().mirror_contents) {
              ZAVO_TRY_VOID(enqueue(JobKind::Download{item.ulid}).map([](std::int64_t) {}));
            }
            ZAVO_TRY_VOID(store_.upsert_item(zavo_sync::detail::item_row(
                item, std::move(path_text), stored ? stored->sha256 : std::nullopt,
                clock().now())));
          }
          return PageWalk::Continue;
        }));

    if (!walks_children(enabled, mapping)) continue;
    for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) {
      stack.push_back(WalkEntry{&*it, remote_path, node.ulid, chain});
    }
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

}  // namespace zavo_sync::engine
