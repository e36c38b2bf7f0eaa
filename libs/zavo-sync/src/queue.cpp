// The job queue: draining due jobs with their bookkeeping, and the two
// handlers that carry a server-side move or delete over to the local tree.
#include "zavo_sync/engine.hpp"

#include <filesystem>
#include <system_error>

#include "item_rows.hpp"
#include "log.hpp"
#include "zavo_core/naming.hpp"
#include "zavo_fs/resume.hpp"
#include "zavo_sync/local_paths.hpp"

namespace zavo_sync::engine {

namespace fs = std::filesystem;
using zavo_core::Result;
using zavo_core::error::Error;

namespace {

// How long a path the engine moved or removed counts as its own change.
constexpr std::uint64_t kQueueIgnoreSeconds = 15;

// How often a drain recounts the items while jobs keep succeeding.
constexpr std::chrono::seconds kItemRecountInterval{1};

}  // namespace

Result<std::int64_t> Engine::enqueue(const JobKind& job) const {
  return store_.enqueue_job(job.tag(), job.to_json());
}

void Engine::drain_jobs() const {
  const auto log = zavo_sync::detail::engine_log();
  // Counting the items reads a whole index of the items table, which takes
  // longer than a move or a deletion: after successful jobs the count
  // follows at most once per interval, and when the drain ends.
  zavo_core::time::Timestamp counted_at = clock().now();
  bool count_behind = false;
  const auto recount = [&](zavo_core::time::Timestamp now) {
    counted_at = now;
    count_behind = false;
    if (const auto items = store_.count_items()) {
      status_.update([&](SyncStatus& record) { record.items_synced = *items; });
    }
  };
  const auto finish = [&] {
    if (count_behind) recount(clock().now());
  };
  for (;;) {
    auto next = store_.next_job();
    if (!next) {
      log->error("next_job failed error={}", next.error().full_text());
      return finish();
    }
    if (!*next) return finish();
    const zavo_state::store::JobRecord job = std::move(**next);

    Result<void> outcome = [&]() -> Result<void> {
      ZAVO_TRY(kind, JobKind::from_json(job.payload));
      return run_job(kind);
    }();

    Result<void> recorded;
    if (outcome) {
      recorded = store_.complete_job(job.id);
      const auto now = clock().now();
      status_.update([&](SyncStatus& record) { record.last_sync_at = now; });
      if (now - counted_at >= kItemRecountInterval) {
        recount(now);
      } else {
        count_behind = true;
      }
    } else {
      // The row and its log line carry the outermost phrase alone ("download").
      const std::string text = outcome.error().text();
      const std::int64_t delay = backoff::retry_delay_secs_for_chain(outcome.error(), job.attempts);
      log->warn("job failed job={} error={} retry_in_secs={}", job.id, text, delay);
      recorded = store_.fail_job(job.id, text, backoff::representable_delay(clock().now(), delay));
    }
    end_transfer();

    // A row that cannot be updated stays due; taking it again at once would
    // repeat the job (and its requests) in a tight loop. The next drain
    // tries again.
    if (!recorded) {
      log->error("job outcome not recorded job={} error={}", job.id, recorded.error().full_text());
      return finish();
    }
  }
}

Result<void> Engine::run_job(const JobKind& job) const {
  return std::visit(
      [this](const auto& payload) -> Result<void> {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, JobKind::Download>) {
          return do_download(payload.item_ulid);
        } else if constexpr (std::is_same_v<T, JobKind::Upload>) {
          return do_upload(payload);
        } else if constexpr (std::is_same_v<T, JobKind::ApplyMove>) {
          return apply_move(payload.item_ulid);
        } else if constexpr (std::is_same_v<T, JobKind::ApplyDelete>) {
          return apply_delete(payload.item_ulid);
        } else {
          return do_refresh_folder(payload.folder_ulid);
        }
      },
      job.variant());
}

Result<fs::path> Engine::parent_directory(const std::optional<std::string>& folder_ulid) const {
  if (!folder_ulid) return sync_root();
  ZAVO_TRY(folder, store_.get_folder(*folder_ulid));
  // A folder whose path is not known yet is empty in the table; it must
  // never act as a path relative to the working directory.
  if (!folder || folder->local_path.empty()) return sync_root();
  return fs::path(folder->local_path);
}

Result<void> Engine::apply_move(std::string_view item_ulid) const {
  ZAVO_TRY(item, api_.get_item(item_ulid));
  ZAVO_TRY(parent, parent_directory(item.folder_ulid));
  ZAVO_TRY(new_path,
           local_paths::child_path(parent, zavo_core::naming::sanitize_for(
                                               item.name, zavo_core::naming::RuleSet::MacOs)));
  ZAVO_TRY(stored, store_.get_item(item_ulid));
  if (stored) ZAVO_TRY_VOID(move_item_file(item.ulid, stored->local_path, new_path));

  const auto now = clock().now();
  auto row = zavo_sync::detail::item_row(item, local_paths::path_text(new_path),
                                         stored ? stored->sha256 : std::nullopt, now);
  // The move is dated by when it reached the local tree.
  row.mtime_unix = zavo_core::time::unix_seconds(now);
  return store_.upsert_item(row);
}

void Engine::drop_partials_left_at(std::string_view item_ulid, const fs::path& old_path,
                                   const fs::path& new_path) const {
  // Partials are named after the item, not its name: a rename keeps its
  // partial, a move to another folder would strand it.
  if (old_path.empty() || old_path.parent_path() == new_path.parent_path()) return;
  if (local_paths::check_inside(local_paths::allowed_roots(settings()), old_path,
                                local_paths::Reach::StrictlyBelow, "clean up")) {
    zavo_fs::resume::remove_partials(old_path.parent_path(), item_ulid);
  }
}

Result<void> Engine::move_item_file(std::string_view item_ulid, const fs::path& old_path,
                                    const fs::path& new_path) const {
  // An empty stored path means the item was never placed; it must not be
  // taken as a path relative to the working directory.
  if (old_path.empty() || old_path == new_path) return {};
  drop_partials_left_at(item_ulid, old_path, new_path);
  if (!local_paths::exists_following_links(old_path)) return {};
  const auto roots = local_paths::allowed_roots(settings());
  ZAVO_TRY_VOID(
      local_paths::check_inside(roots, old_path, local_paths::Reach::StrictlyBelow, "move"));
  ZAVO_TRY_VOID(
      local_paths::check_inside(roots, new_path, local_paths::Reach::StrictlyBelow, "move onto"));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(new_path, ec)) && !fs::equivalent(old_path, new_path, ec)) {
    return zavo_core::fail(Error::other("refusing to move " + old_path.string() + " onto " +
                                        new_path.string() + ": another file is there"));
  }
  ignore_.insert(old_path, kQueueIgnoreSeconds);
  ignore_.insert(new_path, kQueueIgnoreSeconds);
  fs::create_directories(new_path.parent_path(), ec);
  fs::rename(old_path, new_path, ec);
  if (ec) {
    zavo_sync::detail::engine_log()->debug("rename failed ulid={} error={}", item_ulid,
                                           ec.message());
  }
  return {};
}

Result<void> Engine::apply_delete(std::string_view item_ulid) const {
  ZAVO_TRY(stored, store_.get_item(item_ulid));
  if (!stored) return {};
  const fs::path path = stored->local_path;
  const auto roots = local_paths::allowed_roots(settings());
  if (local_paths::exists_following_links(path)) {
    ZAVO_TRY_VOID(
        local_paths::check_inside(roots, path, local_paths::Reach::StrictlyBelow, "delete"));
    ignore_.insert(path, kQueueIgnoreSeconds);
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  // An unfinished download of the item would otherwise stay for good.
  if (!path.empty() &&
      local_paths::check_inside(roots, path, local_paths::Reach::StrictlyBelow, "clean up")) {
    zavo_fs::resume::remove_partials(path.parent_path(), item_ulid);
  }
  return store_.delete_item(item_ulid);
}

}  // namespace zavo_sync::engine
