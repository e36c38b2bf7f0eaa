// Placing folders again after the mappings changed, so that a mapping added,
// moved, disabled or removed takes effect at the next sync rather than at
// the next start. Every folder the new mappings reach goes where the
// reconcile's rule puts it: the files of its items move there, a folder
// reached for the first time has its items listed, and a directory left
// behind goes when nothing is left in it. A folder no mapping reaches any
// more keeps its directory and its files: leaving a folder out never
// deletes anything on disk.
#include "worker.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "folder_places.hpp"
#include "item_pages.hpp"
#include "log.hpp"
#include "zavo_sync/local_paths.hpp"

namespace zavo_sync::engine {

namespace fs = std::filesystem;
using zavo_core::Result;

namespace {

// How long directories made, moved or removed here count as the engine's own.
constexpr std::uint64_t kPlacementIgnoreSeconds = 30;

std::vector<fs::path> roots_of_both(const EngineSettings& before, const EngineSettings& now) {
  auto roots = local_paths::allowed_roots(now);
  for (auto& root : local_paths::allowed_roots(before)) roots.push_back(std::move(root));
  return roots;
}

// Whether `directory` is where the new settings keep something of their own:
// the sync root or an enabled mapping's root.
bool still_a_root(const EngineSettings& now, const fs::path& directory) {
  const auto same = [&](const fs::path& root) {
    return !root.empty() && root.lexically_normal() == directory.lexically_normal();
  };
  return same(now.sync_root) ||
         std::any_of(now.mappings.begin(), now.mappings.end(), [&](const EngineMapping& mapping) {
           return mapping.enabled && same(mapping.local_path);
         });
}

}  // namespace

void EngineWorker::note_placed_mappings(std::vector<EngineMapping> mappings) {
  std::unique_lock lock(shared_->settings_mutex);
  shared_->placed_mappings = std::move(mappings);
}

Result<void> EngineWorker::follow_mapping_change() {
  EngineSettings now;
  EngineSettings before;
  {
    std::shared_lock lock(shared_->settings_mutex);
    if (shared_->placed_mappings == shared_->settings.mappings) return {};
    now = shared_->settings;
    before = shared_->settings;
    before.mappings = shared_->placed_mappings;
  }
  const auto log = zavo_sync::detail::engine_log();
  log->info("mappings changed, placing folders again");
  ZAVO_TRY(tree, zavo_core::with_context(api_.folder_tree(loop_stop()), "folder tree"));

  for (const auto& mapping : now.mappings) {
    if (!mapping.enabled || mapping.local_path.empty()) continue;
    ignore_.insert(mapping.local_path, kPlacementIgnoreSeconds);
    std::error_code ignored;  // a root that cannot be made fails its downloads
    fs::create_directories(mapping.local_path, ignored);
  }

  const auto roots = roots_of_both(before, now);
  std::vector<fs::path> left_behind;
  for (const auto& place : zavo_sync::detail::place_folders(tree, now)) {
    if (!place.reached || !place.directory) continue;
    auto left = place_folder_again(place.node->ulid, place.node->name, place.parent_ulid,
                                   *place.directory, roots);
    if (!left) {
      // One folder that cannot be placed must not hold back the others nor
      // the change feed; the next start's reconcile places it.
      if (stopping()) return zavo_core::fail(std::move(left).error());
      log->warn("folder not placed after a mapping change ulid={} error={}", place.node->ulid,
                left.error().full_text());
      continue;
    }
    if (*left) left_behind.push_back(std::move(**left));
  }
  remove_left_behind(std::move(left_behind), roots, now);
  note_placed_mappings(std::move(now.mappings));
  return {};
}

Result<std::optional<fs::path>> EngineWorker::place_folder_again(
    const std::string& folder_ulid, const std::string& name,
    const std::optional<std::string>& parent_ulid, const fs::path& directory,
    const std::vector<fs::path>& roots) {
  ZAVO_TRY(stored, store_.get_folder(folder_ulid));
  const std::string had = stored ? stored->local_path : std::string();
  const std::string wanted = local_paths::path_text(directory);
  if (had == wanted) return std::optional<fs::path>();

  ignore_.insert(directory, kPlacementIgnoreSeconds);
  std::error_code ignored;
  fs::create_directories(directory, ignored);
  ZAVO_TRY_VOID(store_.upsert_folder(zavo_state::store::FolderRecord{
      .ulid = folder_ulid, .name = name, .parent_ulid = parent_ulid, .local_path = wanted}));

  if (had.empty()) {
    // Reached for the first time: its items are recorded (and fetched when
    // contents are mirrored) as the reconcile would.
    const std::optional<fs::path> placed(directory);
    ZAVO_TRY_VOID(
        zavo_sync::detail::for_each_item_page(api_, folder_ulid, "list items", loop_stop(),
                                              [&](const std::vector<zavo_api::records::Item>& items)
                                                  -> Result<zavo_sync::detail::PageWalk> {
                                                for (const auto& item : items)
                                                  ZAVO_TRY_VOID(reconcile_item(item, placed));
                                                return zavo_sync::detail::PageWalk::Continue;
                                              }));
    return std::optional<fs::path>();
  }
  ZAVO_TRY_VOID(move_folder_items(folder_ulid, directory, roots));
  return std::optional<fs::path>(fs::path(had));
}

Result<void> EngineWorker::move_folder_items(const std::string& folder_ulid,
                                             const fs::path& directory,
                                             const std::vector<fs::path>& roots) {
  const auto log = zavo_sync::detail::engine_log();
  ZAVO_TRY(items, store_.list_items_in_folder(folder_ulid));
  for (auto& item : items) {
    if (item.local_path.empty()) continue;
    auto target =
        local_paths::child_path(directory, local_paths::local_file_name(item.name, item.ulid));
    if (!target) continue;
    const fs::path old_path(item.local_path);
    if (old_path == *target) continue;
    if (auto moved = move_item_file(item.ulid, old_path, *target, roots); !moved) {
      // The file stays where its row says; the next reconcile moves it.
      log->warn("file not moved after a mapping change ulid={} error={}", item.ulid,
                moved.error().full_text());
      continue;
    }
    item.local_path = local_paths::path_text(*target);
    ZAVO_TRY_VOID(store_.upsert_item(item));
    ZAVO_TRY_VOID(store_.set_kv(moving_key(item.ulid), ""));
  }
  return {};
}

void EngineWorker::remove_left_behind(std::vector<fs::path> directories,
                                      const std::vector<fs::path>& roots,
                                      const EngineSettings& now) {
  // Innermost first, so that a directory is empty by the time it is looked at.
  std::sort(directories.begin(), directories.end(), [](const fs::path& a, const fs::path& b) {
    return a.native().size() > b.native().size();
  });
  for (const auto& directory : directories) {
    if (still_a_root(now, directory)) continue;
    if (!local_paths::check_inside(roots, directory, local_paths::Reach::RootOrBelow, "remove")) {
      continue;
    }
    // Only an empty directory goes: whatever is left in it is the user's.
    std::error_code ignored;
    if (!fs::is_directory(fs::symlink_status(directory, ignored)) ||
        !fs::is_empty(directory, ignored)) {
      continue;
    }
    ignore_.insert(directory, kPlacementIgnoreSeconds);
    own_removals_.insert(directory, kPlacementIgnoreSeconds);
    fs::remove(directory, ignored);
  }
}

}  // namespace zavo_sync::engine
