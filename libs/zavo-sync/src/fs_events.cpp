// The engine's handling of changes made on the local disk.
#include "zavo_sync/engine.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "log.hpp"
#include "zavo_sync/local_paths.hpp"

namespace zavo_sync::engine {

namespace {

namespace fs = std::filesystem;
using local_paths::path_text;
using zavo_api::client::MoveTarget;

bool is_file_now(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::status(path, error)) && !error;
}

}  // namespace

std::optional<std::string> Engine::folder_for_path(const fs::path& path) const {
  if (!path.has_relative_path()) return std::nullopt;  // the root, or empty
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  auto folder = store_.get_folder_by_path(path_text(parent));
  if (!folder || !*folder) return std::nullopt;
  return (*folder)->ulid;
}

void Engine::on_fs_event(const LocalChange& change) const {
  const auto log = zavo_sync::detail::engine_log();
  const std::vector<EngineMapping> mappings = settings().mappings;

  const auto queue_upload = [&](const fs::path& path, std::optional<std::string> target,
                                std::optional<std::string> folder) {
    (void)enqueue(JobKind::Upload{path_text(path), std::move(target), std::move(folder)});
  };
  const auto stored_item =
      [&](const fs::path& path) -> std::optional<zavo_state::store::ItemRecord> {
    auto row = store_.get_item_by_path(path_text(path));
    if (!row || !*row) return std::nullopt;
    return std::move(**row);
  };

  const auto created_or_modified = [&](const fs::path& path) {
    if (!is_file_now(path)) return;
    if (is_locally_excluded(path, mappings)) {
      log->debug("skip upload — locally excluded path={}", path_text(path));
      return;
    }
    std::optional<std::string> target;
    if (auto row = stored_item(path)) target = row->ulid;
    queue_upload(path, std::move(target), folder_for_path(path));
  };

  const auto removed = [&](const fs::path& path) {
    if (is_locally_excluded(path, mappings)) {
      log->debug("skip remote delete — locally excluded path={}", path_text(path));
      return;
    }
    if (auto row = stored_item(path)) safety_.enqueue_delete(row->ulid, path_text(path), clock());
  };

  const auto renamed = [&](const fs::path& from, const fs::path& to) {
    if (is_locally_excluded(from, mappings) || is_locally_excluded(to, mappings)) {
      log->debug("skip rename — locally excluded from={} to={}", path_text(from), path_text(to));
      return;
    }
    const std::string new_name = to.has_filename() ? path_text(to.filename()) : std::string();
    const std::string from_text = path_text(from);
    const std::string to_text = path_text(to);

    if (auto row = stored_item(from)) {
      const std::optional<std::string> folder = folder_for_path(to);
      const std::string name = new_name.empty() ? row->name : new_name;
      // Without a known folder the request names none: a null folder would
      // move the item to the top of the account.
      std::optional<MoveTarget> target;
      if (folder) target = MoveTarget::into(*folder);
      auto updated = api_.update_item(row->ulid, name, target);
      if (updated) {
        (void)store_.move_item(row->ulid, to_text, name, folder);
        return;
      }
      log->warn("rename PATCH failed; queuing upload of the new path error={} from={} to={}",
                updated.error().full_text(), from_text, to_text);
      queue_upload(to, std::nullopt, folder);
      return;
    }

    auto folder_row = store_.get_folder_by_path(from_text);
    if (folder_row && *folder_row) {
      const std::optional<std::string> parent = folder_for_path(to);
      const std::string name = new_name.empty() ? (*folder_row)->name : new_name;
      std::optional<MoveTarget> target;
      if (parent) target = MoveTarget::into(*parent);
      auto updated = api_.update_folder((*folder_row)->ulid, name, target);
      if (updated) {
        (void)store_.rewrite_path_prefix(from_text, to_text);
        return;
      }
      log->warn(
          "folder rename PATCH failed; next reconcile restores the tree error={} from={} to={}",
          updated.error().full_text(), from_text, to_text);
      return;
    }

    if (is_file_now(to)) queue_upload(to, std::nullopt, folder_for_path(to));
  };

  std::visit(
      [&](const auto& event) {
        using Event = std::decay_t<decltype(event)>;
        if constexpr (std::is_same_v<Event, LocalChange::Created> ||
                      std::is_same_v<Event, LocalChange::Modified>) {
          created_or_modified(event.path);
        } else if constexpr (std::is_same_v<Event, LocalChange::Removed>) {
          removed(event.path);
        } else {
          renamed(event.from, event.to);
        }
      },
      change.variant());
}

}  // namespace zavo_sync::engine
