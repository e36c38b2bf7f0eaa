// The engine handle and its job queue, against the fake service, a real
// database and a real sync root.
#include "engine_fixture.hpp"

namespace zavo_sync::engine::testing {
namespace {

using namespace std::chrono_literals;
using zavo_state::store::JobRecord;

// The stored row of job `id`.
JobRecord job_row(const zavo_state::store::Store& store, std::int64_t id) {
  // The listing is asked for 1'000 jobs, far more than the five at most that a test here queues,
  // so a job that exists is found by a plain scan.
  const auto jobs = store.recent_jobs(1'000).value();
  for (const auto& job : jobs) {
    if (job.id == id) return job;
  }
  // A miss is recorded as a failure but does not stop the test: the caller goes on with a
  // default-constructed row, so the mismatches that follow come from this one.
  ADD_FAILURE() << "no job " << id;
  return {};
}

TEST_F(EngineTest, PauseIsVisibleAtOnceAndQueuesItsCommand) {
  EXPECT_FALSE(engine().is_paused());
  EXPECT_TRUE(engine().status().auth_ok);
  EXPECT_EQ(worker().chunk_size(), 8'388'608);

  // The copy shares its state with the original handle: a pause through one shows in the other,
  // and the commands of both arrive at the one receiver the fixture holds.
  const Engine copy = engine();
  copy.pause();
  EXPECT_TRUE(engine().is_paused());
  // No run loop exists in this fixture, so a command stays in the channel until the test takes it.
  // The paused flag above was therefore set by pause() itself and not by a loop handling the
  // command.
  EXPECT_EQ(commands_->try_recv(), EngineCommand::Pause);
  engine().resume();
  engine().sync_now();
  EXPECT_FALSE(copy.is_paused());
  EXPECT_EQ(commands_->try_recv(), EngineCommand::Resume);
  // Commands come out in the order they were sent, Resume before SyncNow.
  EXPECT_EQ(commands_->try_recv(), EngineCommand::SyncNow);

  // Once the loop's end of the channel is gone, commands are dropped quietly
  // while the rest of the handle keeps working.
  commands_.reset();
  engine().shutdown();
  engine().pause();
  // The flag still changes although the Pause command had nowhere to go.
  EXPECT_TRUE(engine().status().paused);
}

TEST_F(EngineTest, CountRefreshesReadTheStoreAndKeepTheOldValueOnFailure) {
  ASSERT_TRUE(store().insert_conflict("01C1", "a (Konflikt).txt", "01A", "/r/a.txt"));
  ASSERT_TRUE(store().insert_conflict("01C2", "b (Konflikt).txt", std::nullopt, "/r/b.txt"));
  // Up to here only the store has changed. The status takes the counts over in the two refresh
  // calls, giving 2 conflicts (one of them without an item) and 1 pending decision.
  ASSERT_TRUE(store().insert_folder_decision("01F", "Fotos", 1'000, "pending"));
  engine().refresh_conflict_count();
  engine().refresh_folder_decision_count();
  EXPECT_EQ(engine().status().open_conflicts, 2);
  EXPECT_EQ(engine().status().pending_folder_decisions, 1);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder_ / "state.db").c_str(), &db), SQLITE_OK);
  // With the table gone, the next count query has to fail. This goes through a second connection
  // because the engine's store stays open.
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE conflicts", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  engine().refresh_conflict_count();
  // Still 2 and not 0: a failed read must not look like a store without conflicts.
  EXPECT_EQ(engine().status().open_conflicts, 2);
}

TEST_F(EngineTest, AQueueOfMoveDeleteRefreshAndAFailingDownload) {
  // On the server: a folder, an item renamed there, an item deleted there,
  // and an item whose content request fails.
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  // The server renames this item and also puts it into Docs before the engine looks, so a single
  // ApplyMove has to carry both changes: alt.txt becomes Docs/neu.txt.
  const auto moved = quilo().add_item("alt.txt", std::nullopt, Content::bytes("moved"));
  const auto gone = quilo().add_item("weg.txt", std::nullopt, Content::bytes("gone!"));
  const auto broken = quilo().add_item("kaputt.bin", docs, Content::bytes("never arrives"));
  quilo().rename_item(moved, "neu.txt");
  quilo().move_item(moved, docs);
  quilo().delete_item(gone);

  // Locally: both files mirrored at their old places.
  write_file(root_ / "alt.txt", "moved");
  write_file(root_ / "weg.txt", "gone!");
  ASSERT_TRUE(store().upsert_item(item_row(moved, "alt.txt", root_ / "alt.txt")));
  ASSERT_TRUE(store().upsert_item(item_row(gone, "weg.txt", root_ / "weg.txt")));
  // Only the row for Docs is stored. The directory itself is not created here, so it has to come
  // into being during the drain for neu.txt to land in it.
  ASSERT_TRUE(store().upsert_folder({docs, "Docs", std::nullopt, (root_ / "Docs").string()}));

  // The prefix names the download path of this one item, so requests for the other items, and
  // those for this item outside that path, are still answered normally.
  quilo().inject(Fault{.method = "GET",
                       .path_prefix = "/api/v2/files/items/" + broken + "/download",
                       .times = -1,
                       .status = 500,
                       .body = R"({"message":"storage offline"})"});

  const auto move_job = engine().enqueue(JobKind::ApplyMove{moved}).value();
  const auto delete_job = engine().enqueue(JobKind::ApplyDelete{gone}).value();
  const auto refresh_job = engine().enqueue(JobKind::RefreshFolder{docs}).value();
  const auto download_job = engine().enqueue(JobKind::Download{broken}).value();
  // The manual clock moves only through advance(), so this is also the exact time at which the
  // jobs run and the download fails. That allows exact comparisons with next_attempt_at and
  // last_sync_at below.
  const auto failed_at = clock_.now();
  worker().drain_jobs();

  // Files moved and removed.
  EXPECT_FALSE(fs::exists(root_ / "alt.txt"));
  EXPECT_EQ(read_file(root_ / "Docs" / "neu.txt"), "moved");
  EXPECT_FALSE(fs::exists(root_ / "weg.txt"));
  EXPECT_FALSE(fs::exists(root_ / "Docs" / "kaputt.bin"));

  // Rows.
  const auto moved_row = stored_item(moved);
  EXPECT_EQ(moved_row.name, "neu.txt");
  EXPECT_EQ(moved_row.folder_ulid, docs);
  EXPECT_EQ(moved_row.local_path, (root_ / "Docs" / "neu.txt").string());
  EXPECT_EQ(moved_row.sha256, "ab");  // kept from the old row
  EXPECT_EQ(moved_row.updated_at, clock_.now());
  EXPECT_FALSE(store().get_item(gone).value());
  const auto folders = store().list_folders().value();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].local_path, (root_ / "Docs").string());

  for (const auto id : {move_job, delete_job, refresh_job}) {
    EXPECT_EQ(job_row(store(), id).state, "done") << id;
  }
  const auto failed = job_row(store(), download_job);
  EXPECT_EQ(failed.state, "pending");
  EXPECT_EQ(failed.attempts, 1);
  EXPECT_EQ(failed.next_attempt_at, failed_at + 25s);
  // The row keeps the short label of the failed step; the server's own text, "storage offline", is
  // not part of it.
  EXPECT_EQ(failed.last_error, "download");
  EXPECT_NE(log().find("warning job failed job=" + std::to_string(download_job) +
                       " error=download retry_in_secs=25"),
            std::string::npos)
      << log();

  // Only successful jobs touch the status record.
  const auto status = engine().status();
  EXPECT_EQ(status.last_sync_at, failed_at);
  // This is not a count of finished jobs: three are done at this point, yet the value is 1.
  EXPECT_EQ(status.items_synced, 1);
  // The failed download must not stay visible as a transfer in progress.
  EXPECT_FALSE(status.current_transfer);

  // Not due again before its delay has passed; then it runs and succeeds.
  quilo().clear_faults();
  // The fault is already cleared, so only the delay can hold the job back. At 24 of 25 seconds it
  // is not picked up and attempts stays 1.
  clock_.advance(24s);
  worker().drain_jobs();
  EXPECT_EQ(job_row(store(), download_job).attempts, 1);
  // Now the clock equals next_attempt_at exactly, 24 + 1 = 25 seconds after the failure. The job
  // runs, so due means at or after that time, not strictly after it.
  clock_.advance(1s);
  worker().drain_jobs();
  EXPECT_EQ(job_row(store(), download_job).state, "done");
  EXPECT_EQ(read_file(root_ / "Docs" / "kaputt.bin"), "never arrives");
}

TEST_F(EngineTest, AnEmptyOrNotYetDueQueueLeavesTheStatusAlone) {
  worker().drain_jobs();
  EXPECT_EQ(engine().status(), SyncStatus::initial());

  const auto id = engine().enqueue(JobKind::ApplyDelete{"01NOROW"}).value();
  // Puts the job's next attempt 60 seconds ahead without running it. The queue is then not empty
  // but has nothing due, which is the second case of this test.
  ASSERT_TRUE(store().fail_job(id, "earlier", 60));
  worker().drain_jobs();
  // Had the job run, it would have shown here: a deletion without a stored row succeeds, and a
  // successful job changes the status.
  EXPECT_EQ(engine().status(), SyncStatus::initial());
  EXPECT_TRUE(quilo().requests().empty());
}

TEST_F(EngineTest, TheTenthFailureIsFinalAndUnreadablePayloadsFailLikeJobs) {
  // Written straight to the store because enqueue() takes a typed JobKind and could not produce
  // this payload. The job's kind, "download", is a known one; only the kind inside the payload is
  // not.
  const auto bad =
      store().enqueue_job("download", R"({"kind":"teleport","item_ulid":"01A"})").value();
  // Each round makes one attempt and then moves the clock on by 24 hours, or 86400 seconds. That
  // is as long as the longest delay this job reaches, so the next drain finds it due again.
  for (int i = 0; i < 9; ++i) {
    worker().drain_jobs();
    clock_.advance(std::chrono::hours(24));
  }
  auto row = job_row(store(), bad);
  EXPECT_EQ(row.state, "pending");
  EXPECT_EQ(row.attempts, 9);
  // The error names the kind that could not be read, so the row alone tells why the job fails.
  EXPECT_NE(row.last_error->find("teleport"), std::string::npos) << *row.last_error;

  // The last advance in the loop has made the job due once more, so this is attempt ten, and the
  // state changes from pending to failed.
  worker().drain_jobs();
  row = job_row(store(), bad);
  EXPECT_EQ(row.state, "failed");
  EXPECT_EQ(row.attempts, 10);
  // The tenth failure still logs the delay it computed.
  EXPECT_NE(log().find("retry_in_secs=86400"), std::string::npos);

  // Twice the longest delay passes, so a job that was merely waiting would run here. Attempts
  // staying at 10 shows that a failed job is not picked up again.
  clock_.advance(std::chrono::hours(48));
  worker().drain_jobs();
  EXPECT_EQ(job_row(store(), bad).attempts, 10);
}

TEST_F(EngineTest, ARateLimitFarInTheFutureDoesNotOverflowTheNextAttempt) {
  const auto item = quilo().add_item("a.txt", std::nullopt, Content::bytes("a"));
  // The header carries 2^64 - 1, the largest unsigned 64-bit number. It does not fit a signed
  // count of seconds, and adding it to the current time would overflow.
  quilo().inject(Fault{.method = "GET",
                       .path_prefix = "/api/v2/files/items/" + item,
                       .status = 429,
                       .headers = {{"retry-after", "18446744073709551615"}}});
  const auto id = engine().enqueue(JobKind::ApplyMove{item}).value();
  worker().drain_jobs();
  const auto row = job_row(store(), id);
  EXPECT_EQ(row.attempts, 1);
  // A sum that wrapped around would lie in the past and make the job due at once. The test asks
  // only for more than 50 years ahead, not for an exact time.
  EXPECT_GT(row.next_attempt_at, clock_.now() + std::chrono::hours(24 * 365 * 50));
  // The logged delay is 2^63 - 1, the largest signed 64-bit value: the header's number was cut
  // down to it and did not turn negative.
  EXPECT_NE(log().find("retry_in_secs=9223372036854775807"), std::string::npos) << log();
}

TEST_F(EngineTest, AnOutcomeThatCannotBeRecordedEndsTheDrainInsteadOfRepeatingTheJob) {
  const auto item = quilo().add_item("a.txt", std::nullopt, Content::bytes("a"));
  const auto first = engine().enqueue(JobKind::ApplyMove{item}).value();
  engine().enqueue(JobKind::ApplyMove{item}).value();

  // From here on every update of a job row aborts, so neither success nor failure can be written,
  // while reads still work. A drain that carried on would find the same pending jobs again and
  // again.
  run_sql(folder_ / "state.db",
          "CREATE TRIGGER jobs_frozen BEFORE UPDATE ON jobs "
          "BEGIN SELECT RAISE(ABORT, 'jobs are frozen'); END");

  worker().drain_jobs();
  // Each job's request once (a batch makes its requests first); none again.
  EXPECT_EQ(requests_to("/api/v2/files/items/").size(), 2u);
  EXPECT_EQ(job_row(store(), first).state, "pending");
  EXPECT_NE(log().find("error job outcome not recorded job=" + std::to_string(first)),
            std::string::npos)
      << log();
}

// Server moves and deletions without a file to touch are committed in
// batches; one with a file runs alone between them.
TEST_F(EngineTest, AFailedJobInABatchKeepsTheWorkOfTheOthers) {
  // The server already has the new name and alt.txt exists only as a row, not on disk. There is no
  // file to rename, so this job can go into a batch.
  const auto renamed = quilo().add_item("neu.txt", std::nullopt, Content::bytes("a"));
  ASSERT_TRUE(store().upsert_item(item_row(renamed, "alt.txt", root_ / "alt.txt")));
  const std::string unknown = "01UNKNOWNUNKNOWNUNKNOWNUNK";  // not on the server
  const std::string held = "01HELDHELDHELDHELDHELDHELD";     // its row cannot be removed
  ASSERT_TRUE(store().upsert_item(item_row(held, "fest.txt", root_ / "fest.txt")));
  const auto with_file = quilo().add_item("datei-neu.txt", std::nullopt, Content::bytes("f"));
  // This file does exist, so its move cannot join a batch and splits the queue: three jobs before
  // it, one deletion after it.
  write_file(root_ / "datei.txt", "f");
  ASSERT_TRUE(store().upsert_item(item_row(with_file, "datei.txt", root_ / "datei.txt")));
  const std::string deleted = "01DELETEDDELETEDDELETEDDEL";
  ASSERT_TRUE(store().upsert_item(item_row(deleted, "weg.txt", root_ / "weg.txt")));
  // The trigger fires for the one held row only, so the other deletion in this test goes through.
  run_sql(folder_ / "state.db", "CREATE TRIGGER held BEFORE DELETE ON items WHEN OLD.ulid = '" +
                                    held + "' BEGIN SELECT RAISE(ABORT, 'row held'); END");

  // The elements of a braced list are evaluated from left to right, so the jobs are queued in the
  // order written here. The positions matter: the two failing jobs share the first batch with a
  // job that has to succeed.
  const std::vector<std::pair<std::int64_t, std::string>> expected = {
      {engine().enqueue(JobKind::ApplyMove{renamed}).value(), "done"},
      {engine().enqueue(JobKind::ApplyMove{unknown}).value(), "pending"},
      {engine().enqueue(JobKind::ApplyDelete{held}).value(), "pending"},
      {engine().enqueue(JobKind::ApplyMove{with_file}).value(), "done"},
      {engine().enqueue(JobKind::ApplyDelete{deleted}).value(), "done"}};
  worker().drain_jobs();

  for (const auto& [id, state] : expected) {
    const JobRecord job = job_row(store(), id);
    SCOPED_TRACE(job.payload);
    EXPECT_EQ(job.state, state);
    // A finished job has counted no attempt, even if it first ran in the batch that was not
    // committed. A pending one has counted exactly one, from its run on its own.
    EXPECT_EQ(job.attempts, state == "done" ? 0 : 1);
  }
  // The held row's store write failed inside the batch: the batch ran again
  // job by job, and only that job counted a failure.
  EXPECT_NE(log().find("job batch not committed"), std::string::npos) << log();
  // The uncommitted batch took this change with it at first; the run job by job made it again.
  EXPECT_EQ(stored_item(renamed).local_path, (root_ / "neu.txt").string());
  EXPECT_EQ(stored_item(held).local_path, (root_ / "fest.txt").string());
  EXPECT_EQ(stored_item(with_file).local_path, (root_ / "datei-neu.txt").string());
  EXPECT_EQ(read_file(root_ / "datei-neu.txt"), "f");
  EXPECT_FALSE(fs::exists(root_ / "datei.txt"));
  EXPECT_FALSE(store().get_item(deleted).value());
  // Three jobs are done, but the number also agrees with the item rows still stored: renamed, held
  // and with_file. The held row remains because its deletion failed.
  EXPECT_EQ(engine().status().items_synced, 3);
}

TEST_F(EngineTest, ABatchCutOffByAFaultIsFinishedByTheNextDrain) {
  const auto renamed = quilo().add_item("c-neu.txt", std::nullopt, Content::bytes("c"));
  ASSERT_TRUE(store().upsert_item(item_row(renamed, "c.txt", root_ / "c.txt")));
  const std::string deleted = "01DELETEDDELETEDDELETEDDEL";
  ASSERT_TRUE(store().upsert_item(item_row(deleted, "d.txt", root_ / "d.txt")));
  const auto with_file = quilo().add_item("b-neu.txt", std::nullopt, Content::bytes("b"));
  write_file(root_ / "b.txt", "b");
  ASSERT_TRUE(store().upsert_item(item_row(with_file, "b.txt", root_ / "b.txt")));
  // The order decides the outcome: the move before the cut gets recorded, the deletion is where
  // the drain stops, and the move with a file behind it must not have started.
  const std::vector<std::int64_t> ids = {engine().enqueue(JobKind::ApplyMove{renamed}).value(),
                                         engine().enqueue(JobKind::ApplyDelete{deleted}).value(),
                                         engine().enqueue(JobKind::ApplyMove{with_file}).value()};
  // The deletion's completion fails: the batch does not commit, runs again
  // job by job, and the drain ends at the completion it cannot record.
  run_sql(folder_ / "state.db",
          "CREATE TRIGGER cut BEFORE UPDATE ON jobs WHEN OLD.id = " + std::to_string(ids[1]) +
              " AND NEW.state = 'done' BEGIN SELECT RAISE(ABORT, 'cut'); END");
  worker().drain_jobs();
  EXPECT_EQ(job_row(store(), ids[0]).state, "done");
  EXPECT_EQ(job_row(store(), ids[1]).state, "pending");
  // Still pending because the drain ended before reaching it, so b.txt has not been renamed yet.
  EXPECT_EQ(job_row(store(), ids[2]).state, "pending");

  run_sql(folder_ / "state.db", "DROP TRIGGER cut");
  // The clock needs no advance first: the cut left no failure on the deletion and so no retry
  // delay, and both remaining jobs are due at once.
  worker().drain_jobs();
  for (const std::int64_t id : ids) {
    EXPECT_EQ(job_row(store(), id).state, "done");
    // Zero attempts for the deletion too, although its completion was refused: an outcome that
    // could not be recorded is not counted as a failure of the job.
    EXPECT_EQ(job_row(store(), id).attempts, 0);
  }
  EXPECT_EQ(stored_item(renamed).local_path, (root_ / "c-neu.txt").string());
  EXPECT_FALSE(store().get_item(deleted).value());
  EXPECT_EQ(stored_item(with_file).local_path, (root_ / "b-neu.txt").string());
  // The one file moved once: nothing left behind, no copy kept aside.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order, but one expected name needs no sorting. The c and d
  // items had rows only, so b-neu.txt is the single file that may be here.
  EXPECT_EQ(names, std::vector<std::string>{"b-neu.txt"});
  EXPECT_EQ(read_file(root_ / "b-neu.txt"), "b");
  EXPECT_TRUE(store().list_open_conflicts().value().empty());
}

TEST_F(EngineTest, MoveEdgeCases) {
  // No stored row: no rename, a row with the new path and no checksum.
  const auto fresh = quilo().add_item("frisch.txt", std::nullopt, Content::bytes("x"));
  // Calling the step directly goes around the queue: the test gets the result itself, and no job
  // row, retry or status change is involved.
  ASSERT_TRUE(worker().apply_move(fresh));
  EXPECT_EQ(stored_item(fresh).local_path, (root_ / "frisch.txt").string());
  EXPECT_FALSE(stored_item(fresh).sha256);

  // Same path: no rename, no ignore entries; the row is still rewritten.
  const auto same = quilo().add_item("gleich.txt", std::nullopt, Content::bytes("x"));
  write_file(root_ / "gleich.txt", "x");
  ASSERT_TRUE(store().upsert_item(item_row(same, "gleich.txt", root_ / "gleich.txt")));
  // Moves the clock so that the time on a rewritten row differs from the time at which the row was
  // first stored.
  clock_.advance(5s);
  ASSERT_TRUE(worker().apply_move(same));
  EXPECT_FALSE(worker().ignore().expiry(root_ / "gleich.txt"));
  EXPECT_EQ(stored_item(same).updated_at, clock_.now());

  // The old file is gone: no rename, the row takes the new path.
  const auto lost = quilo().add_item("neu.txt", std::nullopt, Content::bytes("x"));
  ASSERT_TRUE(store().upsert_item(item_row(lost, "alt.txt", root_ / "alt.txt")));
  ASSERT_TRUE(worker().apply_move(lost));
  EXPECT_EQ(stored_item(lost).local_path, (root_ / "neu.txt").string());
  // The move updates the row only and does not fetch the content, so the row now names a file that
  // is not there.
  EXPECT_FALSE(fs::exists(root_ / "neu.txt"));

  // Another file already at the destination is never replaced.
  const auto blocked = quilo().add_item("besetzt.txt", std::nullopt, Content::bytes("mine"));
  write_file(root_ / "vorher.txt", "mine");
  write_file(root_ / "besetzt.txt", "someone else's");
  ASSERT_TRUE(store().upsert_item(item_row(blocked, "vorher.txt", root_ / "vorher.txt")));
  const auto refused = worker().apply_move(blocked);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("another file is there"), std::string::npos);
  EXPECT_EQ(read_file(root_ / "vorher.txt"), "mine");
  EXPECT_EQ(read_file(root_ / "besetzt.txt"), "someone else's");
  // The row keeps the old path as well, so after the refusal it still matches the file on disk.
  EXPECT_EQ(stored_item(blocked).local_path, (root_ / "vorher.txt").string());

  // An item the server no longer has fails the job.
  const auto deleted = quilo().add_item("weg.txt", std::nullopt, Content::bytes("x"));
  quilo().delete_item(deleted);
  const auto missing = worker().apply_move(deleted);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().typed()->is<zavo_core::error::Error::NotFound>());
}

TEST_F(EngineTest, DeleteWithoutARowSucceedsAndTouchesNothing) {
  write_file(root_ / "bleibt.txt", "x");
  // Success is the right answer here: without a row there is nothing left to remove, and an error
  // would only make the job retry.
  EXPECT_TRUE(worker().apply_delete("01UNKNOWN"));
  EXPECT_TRUE(fs::exists(root_ / "bleibt.txt"));

  // A row whose file is already gone is still removed.
  ASSERT_TRUE(store().upsert_item(item_row("01GONE", "weg.txt", root_ / "weg.txt")));
  EXPECT_TRUE(worker().apply_delete("01GONE"));
  EXPECT_FALSE(store().get_item("01GONE").value());
}

TEST_F(EngineTest, NothingOutsideTheSyncRootIsMovedOrDeleted) {
  const fs::path outside = folder_ / "outside.txt";
  write_file(outside, "precious");

  // A stored row that points outside the root.
  ASSERT_TRUE(store().upsert_item(item_row("01OUT", "outside.txt", outside)));
  const auto refused_delete = worker().apply_delete("01OUT");
  ASSERT_FALSE(refused_delete);
  EXPECT_EQ(refused_delete.error().text(),
            "refusing to delete " + outside.string() + ": outside the sync root");
  EXPECT_EQ(read_file(outside), "precious");
  // The row survives the refusal, just as the file does.
  EXPECT_TRUE(store().get_item("01OUT").value());

  const auto item = quilo().add_item("drinnen.txt", std::nullopt, Content::bytes("x"));
  // The server's name and folder for this item are acceptable, so the destination lies inside the
  // root. The refusal has to come from the old path in the row.
  ASSERT_TRUE(store().upsert_item(item_row(item, "outside.txt", outside)));
  const auto refused_move = worker().apply_move(item);
  ASSERT_FALSE(refused_move);
  EXPECT_NE(refused_move.error().text().find("outside the sync root"), std::string::npos);
  EXPECT_EQ(read_file(outside), "precious");
  EXPECT_FALSE(fs::exists(root_ / "drinnen.txt"));

  // A name the server renamed to ".." never becomes a path component.
  const auto dots = quilo().add_item("punkt.txt", std::nullopt, Content::bytes("x"));
  write_file(root_ / "punkt.txt", "x");
  ASSERT_TRUE(store().upsert_item(item_row(dots, "punkt.txt", root_ / "punkt.txt")));
  // Appended to the root, this name would lead to the folder above it. The row and the file are in
  // order, so the new name alone causes the refusal.
  quilo().rename_item(dots, "..");
  const auto refused_name = worker().apply_move(dots);
  ASSERT_FALSE(refused_name);
  EXPECT_EQ(refused_name.error().text(), "refusing the name \"..\" as a local file name");
  EXPECT_TRUE(fs::exists(root_ / "punkt.txt"));
}

}  // namespace
}  // namespace zavo_sync::engine::testing
