// The engine's handling of changes made on the local disk.
#include "worker.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "log.hpp"
#include "zavo_fs/resume.hpp"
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

// The engine's own removals and renames come back as local changes; they
// are no user's and must not reach the server.
bool own_removal(EngineWorker& worker, const fs::path& path) {
  const auto until = worker.own_removals().expiry(path);
  return until && *until > worker.clock().steady_now();
}

// The engine's partial downloads are its own files, never the user's:
// their creation, removal and the rename that finishes a download are no
// changes to send.
bool partial_file(const fs::path& path) {
  return zavo_fs::resume::is_partial_name(path.filename().native());
}

void queue_upload(EngineWorker& worker, const fs::path& path, std::optional<std::string> target,
                  std::optional<std::string> folder) {
  (void)worker.enqueue(JobKind::Upload{path_text(path), std::move(target), std::move(folder)});
}

std::optional<zavo_state::store::ItemRecord> stored_item(EngineWorker& worker,
                                                         const fs::path& path) {
  auto row = worker.store().get_item_by_path(path_text(path));
  if (!row || !*row) return std::nullopt;
  return std::move(**row);
}

void on_created_or_modified(EngineWorker& worker, const fs::path& path,
                            const std::vector<EngineMapping>& mappings) {
  const auto log = zavo_sync::detail::engine_log();
  if (partial_file(path) || !is_file_now(path)) return;
  if (is_locally_excluded(path, mappings)) {
    log->debug("skip upload — locally excluded path={}", path_text(path));
    return;
  }
  std::optional<std::string> target;
  if (auto row = stored_item(worker, path)) target = row->ulid;
  queue_upload(worker, path, std::move(target), worker.folder_for_path(path));
}

void on_removed(EngineWorker& worker, const fs::path& path,
                const std::vector<EngineMapping>& mappings) {
  const auto log = zavo_sync::detail::engine_log();
  if (partial_file(path) || own_removal(worker, path)) {
    log->debug("skip remote delete — the engine's own removal path={}", path_text(path));
    return;
  }
  if (is_locally_excluded(path, mappings)) {
    log->debug("skip remote delete — locally excluded path={}", path_text(path));
    return;
  }
  if (auto row = stored_item(worker, path)) {
    worker.safety().enqueue_delete(row->ulid, path_text(path), worker.clock());
  }
}

// A synced file renamed or moved locally: the same on the server, or an
// upload of the new path when the server refuses.
void rename_item(EngineWorker& worker, const zavo_state::store::ItemRecord& row, const fs::path& to,
                 const std::string& new_name, const std::string& from_text) {
  const auto log = zavo_sync::detail::engine_log();
  const std::string to_text = path_text(to);
  const std::optional<std::string> folder = worker.folder_for_path(to);
  const std::string name = new_name.empty() ? row.name : new_name;
  // Without a known folder the request names none: a null folder would
  // move the item to the top of the account.
  std::optional<MoveTarget> target;
  if (folder) target = MoveTarget::into(*folder);
  auto updated = worker.api().update_item(row.ulid, name, target);
  if (updated) {
    (void)worker.store().move_item(row.ulid, to_text, name, folder);
    return;
  }
  log->warn("rename PATCH failed; queuing upload of the new path error={} from={} to={}",
            updated.error().full_text(), from_text, to_text);
  queue_upload(worker, to, std::nullopt, folder);
}

// A synced folder renamed or moved locally: the same on the server, with
// the stored paths below it brought along.
void rename_folder(EngineWorker& worker, const zavo_state::store::FolderRecord& row,
                   const fs::path& to, const std::string& new_name, const std::string& from_text) {
  const auto log = zavo_sync::detail::engine_log();
  const std::string to_text = path_text(to);
  const std::optional<std::string> parent = worker.folder_for_path(to);
  const std::string name = new_name.empty() ? row.name : new_name;
  std::optional<MoveTarget> target;
  if (parent) target = MoveTarget::into(*parent);
  auto updated = worker.api().update_folder(row.ulid, name, target);
  if (updated) {
    (void)worker.store().rewrite_path_prefix(from_text, to_text);
    return;
  }
  log->warn("folder rename PATCH failed; next reconcile restores the tree error={} from={} to={}",
            updated.error().full_text(), from_text, to_text);
}

void on_renamed(EngineWorker& worker, const fs::path& from, const fs::path& to,
                const std::vector<EngineMapping>& mappings) {
  const auto log = zavo_sync::detail::engine_log();
  if (partial_file(from) || partial_file(to) ||
      (own_removal(worker, from) && own_removal(worker, to))) {
    log->debug("skip rename — the engine's own rename from={} to={}", path_text(from),
               path_text(to));
    return;
  }
  if (is_locally_excluded(from, mappings) || is_locally_excluded(to, mappings)) {
    log->debug("skip rename — locally excluded from={} to={}", path_text(from), path_text(to));
    return;
  }
  const std::string new_name = to.has_filename() ? path_text(to.filename()) : std::string();
  const std::string from_text = path_text(from);
  if (auto row = stored_item(worker, from)) {
    rename_item(worker, *row, to, new_name, from_text);
    return;
  }
  auto folder_row = worker.store().get_folder_by_path(from_text);
  if (folder_row && *folder_row) {
    rename_folder(worker, **folder_row, to, new_name, from_text);
    return;
  }
  if (is_file_now(to)) queue_upload(worker, to, std::nullopt, worker.folder_for_path(to));
}

}  // namespace

std::optional<std::string> EngineWorker::folder_for_path(const fs::path& path) const {
  if (!path.has_relative_path()) return std::nullopt;  // the root, or empty
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  auto folder = store_.get_folder_by_path(path_text(parent));
  if (!folder || !*folder) return std::nullopt;
  return (*folder)->ulid;
}

void EngineWorker::on_fs_event(const LocalChange& change) {
  const std::vector<EngineMapping> mappings = settings().mappings;
  std::visit(
      [&](const auto& event) {
        using Event = std::decay_t<decltype(event)>;
        if constexpr (std::is_same_v<Event, LocalChange::Created> ||
                      std::is_same_v<Event, LocalChange::Modified>) {
          on_created_or_modified(*this, event.path, mappings);
        } else if constexpr (std::is_same_v<Event, LocalChange::Removed>) {
          on_removed(*this, event.path, mappings);
        } else {
          on_renamed(*this, event.from, event.to, mappings);
        }
      },
      change.variant());
}

}  // namespace zavo_sync::engine
