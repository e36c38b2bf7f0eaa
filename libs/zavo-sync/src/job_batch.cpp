// The job queue's batches: server moves and deletions that only change rows
// are committed together, each with its completion, instead of two or more
// commits per job.
//
// A batch runs in two steps. Its requests (the server's record of each moved
// item, several at once) are made first, with no transaction open, so the write lock is never
// held across the network. Then its jobs run in order inside one
// transaction, each job's rows with its complete_job or fail_job. A job that
// has a file of its item to move or remove ends the transaction before it and
// runs on its own, as an unbatched drain runs every job (it finds its file
// before it writes anything, so nothing of it is in the batch): a file move notes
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
#include <utility>

#include "fetch_ahead.hpp"
#include "log.hpp"
#include "worker.hpp"

namespace zavo_sync::engine {

using zavo_core::Result;
using zavo_state::store::JobRecord;

namespace {

bool batched_variant(const JobKind& kind) {
  return std::holds_alternative<JobKind::ApplyMove>(kind.variant()) ||
         std::holds_alternative<JobKind::ApplyDelete>(kind.variant());
}

// Clears the worker's batch flags however the batch's transaction ends.
class RowsOnlyScope {
 public:
  RowsOnlyScope(bool& rows_only, bool& file_step_waiting)
      : rows_only_(rows_only), file_step_waiting_(file_step_waiting) {
    rows_only_ = true;
    file_step_waiting_ = false;
  }
  RowsOnlyScope(const RowsOnlyScope&) = delete;
  RowsOnlyScope& operator=(const RowsOnlyScope&) = delete;
  ~RowsOnlyScope() {
    rows_only_ = false;
    file_step_waiting_ = false;
  }

 private:
  bool& rows_only_;
  bool& file_step_waiting_;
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
    const auto step = apply_batch_rows(batch, next, tally);
    if (!step) return false;
    next = step->next;
    if (step->alone) {
      if (!run_batched_alone(batch[next], tally)) return false;
      ++next;
    }
  }
  // Jobs left out for a stop stay due; the drain ends for the stop.
  return batch.size() == taken;
}

void EngineWorker::fetch_batch(std::vector<BatchedJob>& batch) {
  // A record the poll before fetched ahead serves one job; the rest are
  // requested here, several at once.
  std::vector<std::string> ulids;
  for (auto& job : batch) {
    const auto* move = std::get_if<JobKind::ApplyMove>(&job.kind.variant());
    if (move == nullptr) continue;
    if (auto ahead = moved_ahead_.extract(move->item_ulid)) {
      job.item = std::move(ahead.mapped());
      continue;
    }
    ulids.push_back(move->item_ulid);
  }
  auto answers = zavo_sync::detail::get_items(request_workers(), api_, ulids, loop_stop());
  std::size_t answer = 0;
  for (auto job = batch.begin(); job != batch.end(); ++job) {
    if (!std::holds_alternative<JobKind::ApplyMove>(job->kind.variant()) || job->item) continue;
    auto& item = answers[answer++];
    if (!item && stopping()) {
      zavo_sync::detail::engine_log()->info("job interrupted, retried later job={}",
                                            job->record->id);
      batch.erase(job, batch.end());
      return;
    }
    job->item = std::move(item);
  }
}

std::optional<EngineWorker::BatchStep> EngineWorker::apply_batch_rows(
    const std::vector<BatchedJob>& batch, std::size_t start, DrainTally& tally) {
  const auto log = zavo_sync::detail::engine_log();
  auto transaction = store_.transaction();
  if (!transaction) {
    log->warn("job batch not begun error={}", transaction.error().full_text());
    return BatchStep{start, true};
  }
  std::size_t end = start;
  bool file_step = false;
  bool any_done = false;
  {
    const RowsOnlyScope rows_only(rows_only_, file_step_waiting_);
    for (; end < batch.size(); ++end) {
      const Result<void> outcome = apply_batched(batch[end]);
      // It found a file to move or remove, before writing anything: it runs
      // alone once the jobs before it are committed.
      file_step = std::exchange(file_step_waiting_, false);
      if (file_step) break;
      if (!record_job_outcome(*batch[end].record, &batch[end].kind, outcome)) {
        ++end;  // nothing of the batch can commit now; it runs again below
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
    return BatchStep{end, file_step};
  }
  if (any_done) note_job_done(tally);
  end_transfer();
  return BatchStep{end, file_step};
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
