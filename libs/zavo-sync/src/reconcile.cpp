// The initial reconcile: rebuild the engine's picture of the account from
// the server's folder tree and item listings, give every visited folder its
// local directory, and take the change feed's current cursor as the point
// polling continues from. Nothing local is read or uploaded, and no item row
// is deleted here.
#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "item_pages.hpp"
#include "item_rows.hpp"
#include "log.hpp"
#include "zavo_core/naming.hpp"
#include "zavo_sync/engine.hpp"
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
            ZAVO_TRY_VOID(store_.upsert_item(zavo_sync::detail::item_row(
                item, std::move(path_text), stored ? stored->sha256 : std::nullopt,
                clock().now())));
            if (changed && settings().mirror_contents) {
              ZAVO_TRY_VOID(enqueue(JobKind::Download{item.ulid}).map([](std::int64_t) {}));
            }
          }
          return PageWalk::Continue;
        }));

    if (!walks_children(enabled, mapping)) continue;
    for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) {
      stack.push_back(WalkEntry{&*it, remote_path, node.ulid, chain});
    }
  }

  ZAVO_TRY(cursor, zavo_core::with_context(api_.get_cursor(), "cursor"));
  ZAVO_TRY_VOID(store_.set_cursor(cursor.cursor));

  if (auto refreshed = do_refresh_folder(std::nullopt); !refreshed) {
    log->warn("folder reconciliation after initial sync failed error={}", refreshed.error().text());
  }

  const std::int64_t count = store_.count_items().value_or(0);
  status_.update([&](SyncStatus& record) {
    record.cursor = cursor.cursor;
    record.running = true;
    record.items_synced = count;
  });
  return {};
}

}  // namespace zavo_sync::engine
