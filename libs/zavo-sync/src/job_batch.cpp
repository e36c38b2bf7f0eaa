// The job queue's batches: server moves and deletions that only change rows
// are committed together, each with its completion, instead of two or more
// commits per job.
//
// A batch runs in two steps. Its requests (the server's record of each moved
// item) are made first, with no transaction open, so the write lock is never
// held across the network. Then its jobs run in order inside one
// transaction, each job's rows with its complete_job or fail_job. A job that
// has a file of its item to move or remove ends the transaction before it and
// runs on its own, as an unbatched drain runs every job: a file move notes
// the file's new place durably before the file moves, and a kept local copy
// records its conflict, neither of which may wait for a later commit. So a
// crash or kill loses at most the rows of one batch; its jobs stay due and
// run again, and with no file to touch running a move or deletion again
// writes the same rows.
//
// A job that fails on its own account (its request, a refused path) records
// its failure in the batch and the others go on. A store call that fails
// leaves the transaction unable to commit: the batch's jobs then run again
// one by one, each committed on its own, so the failing one counts its
// attempt and the others' work is kept.
#include <filesystem>

#include "local_copies.hpp"
#include "log.hpp"
#include "worker.hpp"
#include "zavo_sync/local_paths.hpp"

namespace zavo_sync::engine {

namespace fs = std::filesystem;
using zavo_core::Result;
using zavo_state::store::JobRecord;

namespace {

bool batched_variant(const JobKind& kind) {
  return std::holds_alternative<JobKind::ApplyMove>(kind.variant()) ||
         std::holds_alternative<JobKind::ApplyDelete>(kind.variant());
}

// Clears the worker's rows-only flag however the batch's transaction ends.
class RowsOnlyScope {
 public:
  explicit RowsOnlyScope(bool& flag) : flag_(flag) { flag_ = true; }
  RowsOnlyScope(const RowsOnlyScope&) = delete;
  RowsOnlyScope& operator=(const RowsOnlyScope&) = delete;
  ~RowsOnlyScope() { flag_ = false; }

 private:
  bool& flag_;
};

}  // namespace

std::vector<EngineWorker::BatchedJob> EngineWorker::leading_batch(
    const std::vector<JobRecord>& due) {
  std::vector<BatchedJob> batch;
  for (const JobRecord& record : due) {
    auto kind = JobKind::from_json(record.payload);
    if (!kind || !batched_variant(*kind)) break;
    batch.push_back(BatchedJob{&record, std::move(*kind), std::nullopt});
  }
  return batch;
}

bool EngineWorker::run_job_batch(std::vector<BatchedJob> batch, DrainTally& tally) {
  const std::size_t taken = batch.size();
  fetch_batch(batch);
  std::size_t next = 0;
  while (next < batch.size()) {
    const auto after = apply_batch_rows(batch, next, tally);
    if (!after) return false;
    next = *after;
    if (next < batch.size()) {
      if (!run_batched_alone(batch[next], tally)) return false;
      ++next;
    }
  }
  // Jobs left out for a stop stay due; the drain ends for the stop.
  return batch.size() == taken;
}

void EngineWorker::fetch_batch(std::vector<BatchedJob>& batch) {
  for (auto job = batch.begin(); job != batch.end(); ++job) {
    const auto* move = std::get_if<JobKind::ApplyMove>(&job->kind.variant());
    if (move == nullptr) continue;
    auto item = api_.get_item(move->item_ulid, loop_stop());
    if (!item && stopping()) {
      zavo_sync::detail::engine_log()->info("job interrupted, retried later job={}",
                                            job->record->id);
      batch.erase(job, batch.end());
      return;
    }
    job->item = std::move(item);
  }
}

std::optional<std::size_t> EngineWorker::apply_batch_rows(const std::vector<BatchedJob>& batch,
                                                          std::size_t start, DrainTally& tally) {
  const auto log = zavo_sync::detail::engine_log();
  auto transaction = store_.transaction();
  if (!transaction) {
    log->warn("job batch not begun error={}", transaction.error().full_text());
    return start;  // the first job runs on its own
  }
  std::size_t end = start;
  bool any_done = false;
  {
    const RowsOnlyScope rows_only(rows_only_);
    for (; end < batch.size(); ++end) {
      const auto files = touches_files(batch[end]);
      if (!files || *files) break;
      const Result<void> outcome = apply_batched(batch[end]);
      if (!record_job_outcome(*batch[end].record, &batch[end].kind, outcome)) {
        ++end;  // its row could not be written: it runs again on its own
        break;
      }
      any_done = any_done || outcome.has_value();
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    log->warn("job batch not committed, its jobs run one by one error={}",
              committed.error().full_text());
    for (std::size_t i = start; i < end; ++i) {
      if (!run_batched_alone(batch[i], tally)) return std::nullopt;
    }
    return end;
  }
  if (any_done) note_job_done(tally);
  end_transfer();
  return end;
}

Result<bool> EngineWorker::touches_files(const BatchedJob& job) const {
  // A move whose request failed records its failure and nothing else.
  if (job.item && !*job.item) return false;
  if (job.item) {
    ZAVO_TRY(stored, store_.get_item((*job.item)->ulid));
    if (!stored || stored->local_path.empty()) return false;
    return local_paths::exists_following_links(item_file(stored->ulid, stored->local_path));
  }
  const auto& deletion = std::get<JobKind::ApplyDelete>(job.kind.variant());
  ZAVO_TRY(stored, store_.get_item(deletion.item_ulid));
  if (!stored || stored->local_path.empty()) return false;
  return zavo_sync::detail::holds_file(item_file(stored->ulid, stored->local_path));
}

Result<void> EngineWorker::apply_batched(const BatchedJob& job) {
  if (job.item) {
    if (!*job.item) return zavo_core::fail(job.item->error());
    return place_moved_item(**job.item);
  }
  return apply_delete(std::get<JobKind::ApplyDelete>(job.kind.variant()).item_ulid);
}

bool EngineWorker::run_batched_alone(const BatchedJob& job, DrainTally& tally) {
  return settle_job(*job.record, &job.kind, apply_batched(job), tally);
}

}  // namespace zavo_sync::engine
