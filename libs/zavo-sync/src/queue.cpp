// The job queue: draining due jobs with their bookkeeping, and the two
// handlers that carry a server-side move or delete over to the local tree.
#include "worker.hpp"

#include <filesystem>
#include <system_error>

#include "item_rows.hpp"
#include "local_copies.hpp"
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

// The store marks a job failed for good at its tenth failure.
constexpr std::int64_t kFailuresBeforeGivingUp = 10;

// How many due jobs a drain reads at once; the moves and deletions among
// them are committed together.
constexpr std::int64_t kJobBatchSize = 100;

// How often a drain recounts the items while jobs keep succeeding.
constexpr std::chrono::seconds kItemRecountInterval{1};

}  // namespace

Result<std::int64_t> Engine::enqueue(const JobKind& job) const {
  return store_.enqueue_job(job.tag(), job.to_json());
}

void EngineWorker::drain_jobs() {
  const auto log = zavo_sync::detail::engine_log();
  // Counting the items reads a whole index of the items table, which takes
  // longer than a move or a deletion: after successful jobs the count
  // follows at most once per interval, and when the drain ends.
  DrainTally tally{clock().now()};
  const auto finish = [&] {
    if (tally.count_behind) recount_items(tally);
    moved_ahead_.clear();
  };
  for (;;) {
    if (stopping()) return finish();
    auto due = store_.due_jobs(kJobBatchSize);
    if (!due) {
      log->error("next_job failed error={}", due.error().full_text());
      return finish();
    }
    if (due->empty()) return finish();
    auto batch = leading_batch(*due);
    const bool go_on = batch.empty() ? run_single_job(due->front(), tally)
                                     : run_job_batch(std::move(batch), tally);
    if (!go_on) return finish();
  }
}

void EngineWorker::recount_items(DrainTally& tally) {
  tally.counted_at = clock().now();
  tally.count_behind = false;
  if (const auto items = store_.count_items()) {
    status_.update([&](SyncStatus& record) { record.items_synced = *items; });
  }
}

void EngineWorker::note_job_done(DrainTally& tally) {
  const auto now = clock().now();
  status_.update([&](SyncStatus& record) { record.last_sync_at = now; });
  if (now - tally.counted_at >= kItemRecountInterval) {
    recount_items(tally);
  } else {
    tally.count_behind = true;
  }
}

bool EngineWorker::run_single_job(const zavo_state::store::JobRecord& job, DrainTally& tally) {
  const auto kind = JobKind::from_json(job.payload);
  const Result<void> outcome = kind ? run_job(*kind) : zavo_core::fail(kind.error());
  return settle_job(job, kind ? &*kind : nullptr, outcome, tally);
}

bool EngineWorker::settle_job(const zavo_state::store::JobRecord& job, const JobKind* kind,
                              const Result<void>& outcome, DrainTally& tally) {
  const auto log = zavo_sync::detail::engine_log();
  // A job cut short by a pause or shutdown stays due as it was (no
  // attempt counted, no error shown) and runs again after the stop.
  if (!outcome && stopping()) {
    log->info("job interrupted, retried later job={}", job.id);
    end_transfer();
    return false;
  }
  const Result<void> recorded = record_job_outcome(job, kind, outcome);
  if (outcome) note_job_done(tally);
  end_transfer();
  // A row that cannot be updated stays due; taking it again at once would
  // repeat the job (and its requests) in a tight loop. The next drain
  // tries again.
  if (!recorded) {
    log->error("job outcome not recorded job={} error={}", job.id, recorded.error().full_text());
    return false;
  }
  return true;
}

Result<void> EngineWorker::record_job_outcome(const zavo_state::store::JobRecord& job,
                                              const JobKind* kind, const Result<void>& outcome) {
  if (outcome) return store_.complete_job(job.id);
  // The row and its log line carry the outermost phrase alone ("download").
  const std::string text = outcome.error().text();
  const std::int64_t delay = backoff::retry_delay_secs_for_chain(outcome.error(), job.attempts);
  zavo_sync::detail::engine_log()->warn("job failed job={} error={} retry_in_secs={}", job.id, text,
                                        delay);
  Result<void> recorded =
      store_.fail_job(job.id, text, backoff::representable_delay(clock().now(), delay));
  if (job.attempts + 1 >= kFailuresBeforeGivingUp && kind != nullptr) {
    if (const auto* download = std::get_if<JobKind::Download>(&kind->variant())) {
      // Nothing resumes the partial of a download that has ended for good.
      auto item = api_.get_item(download->item_ulid, loop_stop());
      drop_stranded_partials(download->item_ulid,
                             item ? std::optional(std::move(*item)) : std::nullopt);
    }
  }
  return recorded;
}

Result<void> EngineWorker::run_job(const JobKind& job) {
  return std::visit(
      [this](const auto& payload) -> Result<void> {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, JobKind::Download>) {
          return do_download(payload.item_ulid);
        } else if constexpr (std::is_same_v<T, JobKind::Upload>) {
          return run_upload_job(payload);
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

Result<fs::path> EngineWorker::parent_directory(
    const std::optional<std::string>& folder_ulid) const {
  if (!folder_ulid) return sync_root();
  ZAVO_TRY(folder, store_.get_folder(*folder_ulid));
  // A folder whose path is not known yet is empty in the table; it must
  // never act as a path relative to the working directory.
  if (!folder || folder->local_path.empty()) return sync_root();
  return fs::path(folder->local_path);
}

Result<void> EngineWorker::apply_move(std::string_view item_ulid) {
  ZAVO_TRY(item, api_.get_item(item_ulid, loop_stop()));
  return place_moved_item(item);
}

Result<void> EngineWorker::place_moved_item(const zavo_api::records::Item& item) {
  const std::string_view item_ulid = item.ulid;
  ZAVO_TRY(parent, parent_directory(item.folder_ulid));
  ZAVO_TRY(new_path,
           local_paths::child_path(parent, local_paths::local_file_name(item.name, item.ulid)));
  ZAVO_TRY(stored, store_.get_item(item_ulid));
  if (stored) ZAVO_TRY_VOID(move_item_file(item.ulid, stored->local_path, new_path));

  const auto now = clock().now();
  auto row = zavo_sync::detail::item_row(item, local_paths::path_text(new_path),
                                         stored ? stored->sha256 : std::nullopt, now);
  // With contents mirrored the row's version is the local file's, which only
  // a download moves: the new version is fetched by its own job, or by the
  // next reconcile when that job fails for good.
  if ((!stored || stored->version_number != item.version_number) && settings().mirror_contents) {
    row.version_number = zavo_sync::detail::local_file_version(stored);
  }
  // The move is dated by when it reached the local tree.
  row.mtime_unix = zavo_core::time::unix_seconds(now);
  ZAVO_TRY_VOID(store_.upsert_item(row));
  // The row says where the file is now; a noted move is done.
  if (auto moving = store_.get_kv(moving_key(item.ulid));
      moving && *moving && !(*moving)->empty()) {
    (void)store_.set_kv(moving_key(item.ulid), "");
  }
  return {};
}

void EngineWorker::drop_partials_left_at(std::string_view item_ulid, const fs::path& old_path,
                                         const fs::path& new_path) {
  // Partials are named after the item, not its name: a rename keeps its
  // partial, a move to another folder would strand it.
  if (old_path.empty() || old_path.parent_path() == new_path.parent_path()) return;
  if (local_paths::check_inside(local_paths::allowed_roots(settings()), old_path,
                                local_paths::Reach::StrictlyBelow, "clean up")) {
    zavo_fs::resume::remove_partials(old_path.parent_path(), item_ulid);
  }
}

std::string EngineWorker::moving_key(std::string_view item_ulid) {
  return "moving." + std::string(item_ulid);
}

fs::path EngineWorker::parked_path(std::string_view item_ulid, const fs::path& stored_path) {
  return stored_path.parent_path() /
         (".zavo.part." +
          zavo_core::naming::sanitize_for(item_ulid, zavo_core::naming::RuleSet::MacOs) + ".move");
}

fs::path EngineWorker::item_file(std::string_view item_ulid, const fs::path& stored_path) const {
  if (stored_path.empty()) return stored_path;
  // A file parked out of another item's way is renamed before its row
  // follows; until then the row still names the place it left.
  fs::path parked = parked_path(item_ulid, stored_path);
  if (local_paths::exists_following_links(parked)) return parked;
  // A move whose row was not written (the engine ended, or the write
  // failed) left the file where its note says: a noted place is free when
  // the note is written, so a file there is this item's, whatever may have
  // taken the row's old place since.
  if (auto moving = store_.get_kv(moving_key(item_ulid));
      moving && *moving && !(*moving)->empty() &&
      local_paths::exists_following_links(fs::path(**moving))) {
    return fs::path(**moving);
  }
  return stored_path;
}

Result<bool> EngineWorker::park_occupant(std::string_view mover_ulid, const fs::path& path) {
  ZAVO_TRY(occupant, store_.get_item_by_path(local_paths::path_text(path)));
  if (!occupant || occupant->ulid == mover_ulid) return false;
  // Only a file whose own item is leaving this place makes room: the server
  // has that item elsewhere now, or no longer has it.
  auto server = api_.get_item(occupant->ulid);
  if (server) {
    ZAVO_TRY(parent, parent_directory(server->folder_ulid));
    auto destination =
        local_paths::child_path(parent, local_paths::local_file_name(server->name, server->ulid));
    if (destination && *destination == path) return false;
  } else if (const auto* typed = server.error().typed();
             typed == nullptr || !typed->is<Error::NotFound>()) {
    return zavo_core::fail(std::move(server).error());
  }

  const fs::path parked = parked_path(occupant->ulid, path);
  if (local_paths::exists_following_links(parked)) return false;
  ignore_.insert(path, kQueueIgnoreSeconds);
  ignore_.insert(parked, kQueueIgnoreSeconds);
  own_removals_.insert(path, kQueueIgnoreSeconds);
  own_removals_.insert(parked, kQueueIgnoreSeconds);
  std::error_code ec;
  fs::rename(path, parked, ec);
  if (ec) {
    zavo_sync::detail::engine_log()->debug("parking failed ulid={} error={}", occupant->ulid,
                                           ec.message());
    return false;
  }
  zavo_sync::detail::engine_log()->debug("parked to make room ulid={} for={}", occupant->ulid,
                                         mover_ulid);
  // The file moves first and the row follows: until the row is written the
  // parked file is still found from the row's old path (item_file).
  ZAVO_TRY_VOID(store_.move_item(occupant->ulid, local_paths::path_text(parked), occupant->name,
                                 occupant->folder_ulid));
  ZAVO_TRY_VOID(enqueue(JobKind::ApplyMove{occupant->ulid}).map([](std::int64_t) {}));
  return true;
}

Result<void> EngineWorker::move_item_file(std::string_view item_ulid, const fs::path& old_path,
                                          const fs::path& new_path) {
  return move_item_file(item_ulid, old_path, new_path, local_paths::allowed_roots(settings()));
}

Result<void> EngineWorker::move_item_file(std::string_view item_ulid, const fs::path& old_path,
                                          const fs::path& new_path,
                                          const std::vector<fs::path>& roots) {
  // An empty stored path means the item was never placed; it must not be
  // taken as a path relative to the working directory.
  if (old_path.empty()) return {};
  const fs::path current = item_file(item_ulid, old_path);
  if (current == new_path) return {};
  drop_partials_left_at(item_ulid, old_path, new_path);
  if (!local_paths::exists_following_links(current)) return {};
  ZAVO_TRY_VOID(refuse_file_step_in_batch(item_ulid));
  ZAVO_TRY_VOID(
      local_paths::check_inside(roots, current, local_paths::Reach::StrictlyBelow, "move"));
  ZAVO_TRY_VOID(
      local_paths::check_inside(roots, new_path, local_paths::Reach::StrictlyBelow, "move onto"));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(new_path, ec)) && !fs::equivalent(current, new_path, ec)) {
    // Names swapped on the server (a to b while b goes to a) leave each
    // file in the other's way: the one that is itself leaving is parked
    // under a name of its own and follows by its own move.
    ZAVO_TRY(parked, park_occupant(item_ulid, new_path));
    if (!parked) {
      return zavo_core::fail(Error::other("refusing to move " + current.string() + " onto " +
                                          new_path.string() + ": another file is there"));
    }
  }
  // The file's new place is noted before it moves: the row follows only
  // after the rename, and a move cut off between the two must still find it.
  ZAVO_TRY_VOID(store_.set_kv(moving_key(item_ulid), local_paths::path_text(new_path)));
  ignore_.insert(current, kQueueIgnoreSeconds);
  ignore_.insert(new_path, kQueueIgnoreSeconds);
  own_removals_.insert(current, kQueueIgnoreSeconds);
  own_removals_.insert(new_path, kQueueIgnoreSeconds);
  fs::create_directories(new_path.parent_path(), ec);
  fs::rename(current, new_path, ec);
  if (ec) {
    zavo_sync::detail::engine_log()->debug("rename failed ulid={} error={}", item_ulid,
                                           ec.message());
  }
  return {};
}

Result<void> EngineWorker::refuse_file_step_in_batch(std::string_view item_ulid) {
  if (!rows_only_) return {};
  file_step_waiting_ = true;
  return zavo_core::fail(
      Error::other("the file of " + std::string(item_ulid) + " is moved outside a job batch"));
}

Result<void> EngineWorker::apply_delete(std::string_view item_ulid) {
  ZAVO_TRY(stored, store_.get_item(item_ulid));
  if (!stored) return {};
  ZAVO_TRY(removal, plan_local_removal(*stored));
  if (removal.keep) {
    // Local edits (or a file the engine never synced) outlive the item; the
    // conflict is recorded before the file moves (keep_local_copy).
    ZAVO_TRY(kept, kept_copy_place(removal.path, removal.item_ulid));
    removal.kept = std::move(kept);
    ZAVO_TRY_VOID(record_kept_copy(removal.kept, removal.item_ulid));
  }
  ZAVO_TRY_VOID(carry_out_removal(removal));
  if (removal.keep) refresh_conflict_count();
  return store_.delete_item(item_ulid);
}

Result<EngineWorker::LocalRemoval> EngineWorker::plan_local_removal(
    const zavo_state::store::ItemRecord& stored) {
  LocalRemoval removal;
  removal.item_ulid = stored.ulid;
  removal.path = item_file(stored.ulid, stored.local_path);
  // Only a file goes; a folder at the item's path is never the item's.
  if (removal.path.empty() || !zavo_sync::detail::holds_file(removal.path)) return removal;
  ZAVO_TRY_VOID(refuse_file_step_in_batch(stored.ulid));
  ZAVO_TRY_VOID(local_paths::check_inside(local_paths::allowed_roots(settings()), removal.path,
                                          local_paths::Reach::StrictlyBelow, "delete"));
  removal.file = true;
  removal.keep = zavo_sync::detail::differs_from_synced(removal.path, stored.sha256);
  return removal;
}

Result<void> EngineWorker::carry_out_removal(const LocalRemoval& removal) {
  if (removal.keep) {
    ZAVO_TRY_VOID(move_kept_copy(removal.path, removal.kept, removal.item_ulid));
  } else if (removal.file) {
    ignore_.insert(removal.path, kQueueIgnoreSeconds);
    own_removals_.insert(removal.path, kQueueIgnoreSeconds);
    std::error_code ignored;
    fs::remove(removal.path, ignored);
  }
  // An unfinished download of the item would otherwise stay for good.
  if (!removal.path.empty() &&
      local_paths::check_inside(local_paths::allowed_roots(settings()), removal.path,
                                local_paths::Reach::StrictlyBelow, "clean up")) {
    zavo_fs::resume::remove_partials(removal.path.parent_path(), removal.item_ulid);
  }
  return {};
}

}  // namespace zavo_sync::engine
