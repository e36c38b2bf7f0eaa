/*
 * Drives the worker's change polling against a test server whose tree, faults and request log each
 * test controls. A poll reads the feed from the stored cursor, writes rows and queues jobs;
 * draining those jobs then changes the files on disk. Most tests therefore reconcile first, since
 * the feed is not read before folders have local paths, then alter the server, poll, and compare
 * the store, the queue and the cursor. The later tests cover a cursor the server no longer knows,
 * where stale rows are evicted before or beside a full resync.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "engine_fixture.hpp"

namespace zavo_sync::engine::testing {
namespace {

using zavo_state::store::ItemRecord;

class PollTest : public EngineTest {
 protected:
  void mirror_contents(bool on) {
    engine().update_settings([&](EngineSettings& s) { s.mirror_contents = on; });
  }

  // The store lists the newest job first, so walking it backwards gives the order of queueing.
  // Jobs already finished or failed are left out, which is why an empty result after a drain means
  // nothing is waiting.
  std::vector<std::string> queued_kinds() {
    std::vector<std::string> kinds;
    auto jobs = store().recent_jobs(100).value();
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
      if (it->state == "pending") kinds.push_back(it->kind);
    }
    return kinds;
  }

  // The cursor in the database, which a restart would continue from; the tests compare it
  // separately with the one shown in the engine's status.
  std::int64_t stored_cursor() { return store().get_cursor().value(); }

  // A row for an item the server has never heard of, with a file on disk.
  ItemRecord phantom_row(int n) {
    std::string ulid = "01PHANTOM" + std::to_string(n);
    // Pads to the 26 characters of a ULID: for n = 3 the ten characters "01PHANTOM3" get sixteen
    // Z's. The number stays in front, so the ids differ.
    ulid.resize(26, 'Z');
    ItemRecord row;
    row.ulid = ulid;
    row.name = "phantom" + std::to_string(n) + ".txt";
    row.local_path = (root_ / row.name).string();
    row.version_number = 1;
    row.updated_at = clock_.now();
    write_file(row.local_path, "old");
    EXPECT_TRUE(store().upsert_item(row));
    return row;
  }
};

TEST_F(PollTest, ServerSideChangesReachTheLocalTreeAfterOnePollAndADrain) {
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  const auto archive = quilo().add_folder("Archive", std::nullopt);
  const auto renamed = quilo().add_item("draft.txt", docs, Content::bytes("draft"));
  const auto moved = quilo().add_item("old.txt", docs, Content::bytes("old"));
  const auto deleted = quilo().add_item("gone.txt", docs, Content::bytes("gone"));
  mirror_contents(true);
  ASSERT_TRUE(worker().initial_reconcile());
  worker().drain_jobs();
  // Shows that the file was really there, so that its absence after the poll proves the delete.
  ASSERT_EQ(read_file(root_ / "Docs" / "gone.txt"), "gone");

  const auto created = quilo().add_item("new.txt", docs, Content::bytes("fresh"));
  quilo().rename_item(renamed, "final.txt");
  quilo().move_item(moved, archive);
  quilo().delete_item(deleted);
  // The request counts below are to cover the poll and the drain, not the reconcile before them.
  quilo().clear_requests();

  ASSERT_TRUE(worker().poll_changes());
  EXPECT_EQ(requests_to("/api/v2/sync/changes").size(), 1u);
  // Jobs keep the order of the server's changes. A rename and a move both become apply_move, since
  // either one changes where the file belongs.
  EXPECT_EQ(queued_kinds(),
            (std::vector<std::string>{"download", "apply_move", "apply_move", "apply_delete"}));
  worker().drain_jobs();

  EXPECT_EQ(read_file(root_ / "Docs" / "new.txt"), "fresh");
  EXPECT_EQ(read_file(root_ / "Docs" / "final.txt"), "draft");
  EXPECT_FALSE(fs::exists(root_ / "Docs" / "draft.txt"));
  EXPECT_EQ(read_file(root_ / "Archive" / "old.txt"), "old");
  EXPECT_FALSE(fs::exists(root_ / "Docs" / "gone.txt"));

  // The moves' records came while the poll wrote its page; the drain asked
  // for none of them again.
  for (const auto& ulid : {renamed, moved}) {
    EXPECT_EQ(requests_to("/api/v2/files/items/" + ulid).size(), 1u) << ulid;
  }

  EXPECT_EQ(stored_item(created).local_path, (root_ / "Docs" / "new.txt").string());
  EXPECT_EQ(stored_item(renamed).name, "final.txt");
  EXPECT_EQ(stored_item(moved).folder_ulid, archive);
  EXPECT_FALSE(store().get_item(deleted).value());
  EXPECT_EQ(stored_cursor(), quilo().cursor());
  EXPECT_EQ(engine().status().cursor, quilo().cursor());
  EXPECT_TRUE(queued_kinds().empty());
}

TEST_F(PollTest, TheCursorMovesOnlyAfterAWholePageWithChanges) {
  ASSERT_TRUE(worker().initial_reconcile());
  const auto start = stored_cursor();

  // An empty page stores nothing.
  ASSERT_TRUE(worker().poll_changes());
  EXPECT_EQ(stored_cursor(), start);
  EXPECT_TRUE(engine().status().last_poll_at.has_value());

  // The second of three changes fails: nothing of the page is written (its
  // rows and jobs go in one transaction), the cursor stays, and the next
  // poll reads the whole page again.
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  const auto item = quilo().add_item("a.txt", docs, Content::bytes("a"));
  quilo().rename_item(item, "b.txt");
  // The request for the item's record fails once the folder's change has been handled. The fault
  // is spent on this poll, so the next one succeeds without clearing it.
  quilo().inject(
      Fault{.method = "GET", .path_prefix = "/api/v2/files/items/" + item, .status = 500});
  EXPECT_FALSE(worker().poll_changes());
  EXPECT_EQ(stored_cursor(), start);
  EXPECT_EQ(engine().status().cursor, start);
  EXPECT_EQ(queued_kinds(), std::vector<std::string>{});

  ASSERT_TRUE(worker().poll_changes());
  EXPECT_EQ(stored_cursor(), quilo().cursor());
  EXPECT_EQ(engine().status().cursor, quilo().cursor());
  // Mirroring is off here, so the created item queues no download.
  EXPECT_EQ(queued_kinds(), (std::vector<std::string>{"refresh_folder", "apply_move"}));
  // The refresh stores the server's current metadata; the file is the move
  // job's to place.
  EXPECT_EQ(stored_item(item).name, "b.txt");
  EXPECT_EQ(stored_item(item).local_path, "");
}

// A store write that fails half-way through a page (after the page's
// requests) leaves nothing of the page: no row, no job, the cursor where it
// was; the next poll applies the page whole.
TEST_F(PollTest, AFailedWriteInsideAPageLeavesNoneOfItAndTheNextPollAppliesItWhole) {
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  const auto moved = quilo().add_item("m.txt", docs, Content::bytes("m"));
  ASSERT_TRUE(worker().initial_reconcile());
  const auto start = stored_cursor();
  const auto fresh = quilo().add_item("fresh.txt", docs, Content::bytes("f"));
  quilo().rename_item(moved, "n.txt");

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder_ / "state.db").c_str(), &db), SQLITE_OK);
  // An ASSERT inside a lambda returns from the lambda only; the test itself would go on after a
  // failed statement.
  const auto exec = [&](const char* sql) {
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  };
  // The trigger belongs to the database, so it also fires for the store's own connection.
  // RAISE(FAIL) ends the statement but neither undoes earlier writes nor closes the transaction,
  // so the rollback checked below has to come from the engine's side.
  exec(
      "CREATE TRIGGER refuse_moves BEFORE INSERT ON jobs WHEN NEW.kind = 'apply_move' "
      "BEGIN SELECT RAISE(FAIL, 'refused'); END");
  EXPECT_FALSE(worker().poll_changes());
  EXPECT_EQ(stored_cursor(), start);
  // This item was created before the rename, so its change precedes the refused job in the page
  // and its row must be undone.
  EXPECT_FALSE(store().get_item(fresh).value());
  EXPECT_EQ(queued_kinds(), std::vector<std::string>{});

  exec("DROP TRIGGER refuse_moves");
  sqlite3_close(db);
  ASSERT_TRUE(worker().poll_changes());
  EXPECT_EQ(stored_cursor(), quilo().cursor());
  EXPECT_EQ(stored_item(fresh).name, "fresh.txt");
  EXPECT_EQ(queued_kinds(), std::vector<std::string>{"apply_move"});
}

// The item is already deleted on the server when the poll reads its creation. Were that treated as
// a failure, the cursor would stay and each later poll would meet the same page again.
TEST_F(PollTest, AnItemCreatedAndDeletedBetweenTwoPollsDoesNotHoldTheFeed) {
  ASSERT_TRUE(worker().initial_reconcile());
  const auto item = quilo().add_item("brief.txt", std::nullopt, Content::bytes("x"));
  quilo().delete_item(item);

  ASSERT_TRUE(worker().poll_changes());
  EXPECT_EQ(stored_cursor(), quilo().cursor());
  worker().drain_jobs();
  EXPECT_FALSE(store().get_item(item).value());
}

TEST_F(PollTest, ARefusedTokenPausesWithTheSignInText) {
  quilo().inject(Fault{.method = "GET", .path_prefix = "/api/v2/sync/changes", .status = 401});
  // A refused token is not a failed poll: the call succeeds and the refusal shows in the status.
  ASSERT_TRUE(worker().poll_changes());
  const auto status = engine().status();
  EXPECT_TRUE(status.paused);
  EXPECT_FALSE(status.auth_ok);
  EXPECT_EQ(status.last_error,
            "Anmeldung abgelaufen — bitte erneut verbinden (Einstellungen → Abmelden, dann neu "
            "pairen).");

  ASSERT_TRUE(worker().poll_changes());
  EXPECT_TRUE(engine().status().auth_ok);
}

TEST_F(PollTest, AnUnknownChangeTypeIsIgnored) {
  zavo_api::records::ChangeEvent change;
  change.type = "Item_Deleted";
  change.item_ulid = "01ABC";
  ASSERT_TRUE(worker().handle_event(change));
  // The right type this time, but without an item id there is nothing to delete. Both events
  // return success, so neither would stop a page.
  change.type = "item_deleted";
  change.item_ulid.reset();
  ASSERT_TRUE(worker().handle_event(change));
  EXPECT_TRUE(queued_kinds().empty());
  EXPECT_NE(log().find("event ignored kind=Item_Deleted"), std::string::npos);
}

TEST_F(PollTest, AGoneCursorEvictsStaleRowsAndResyncs) {
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  for (int i = 0; i < 5; ++i) {
    quilo().add_item("f" + std::to_string(i) + ".txt", docs, Content::bytes("x"));
  }
  ASSERT_TRUE(worker().initial_reconcile());
  std::vector<ItemRecord> phantoms;
  for (int i = 0; i < 5; ++i) phantoms.push_back(phantom_row(i));
  // Cursor 1 lies within the changes the server then forgets, so the next poll asks for history
  // that is gone.
  ASSERT_TRUE(store().set_cursor(1));
  quilo().forget_changes_through(quilo().cursor());
  // Added after the forgetting and not stored locally; the resync has to bring it in.
  quilo().add_item("late.txt", docs, Content::bytes("late"));

  ASSERT_TRUE(worker().poll_changes());
  EXPECT_NE(log().find("cursor gone, full resync"), std::string::npos);
  for (const auto& row : phantoms) {
    EXPECT_FALSE(store().get_item(row.ulid).value());
    EXPECT_FALSE(fs::exists(row.local_path));
  }
  EXPECT_EQ(store().list_items().value().size(), 6u);  // the five and the late one
  // A restart keeps its stored cursor, but here that one is unusable, so the resync takes the
  // server's current one.
  EXPECT_EQ(stored_cursor(), quilo().cursor());
  EXPECT_TRUE(engine().status().running);
}

TEST_F(PollTest, AGoneCursorKeepsRowsWhenTheBatchReplyLooksIncomplete) {
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  for (int i = 0; i < 5; ++i) {
    quilo().add_item("f" + std::to_string(i) + ".txt", docs, Content::bytes("x"));
  }
  ASSERT_TRUE(worker().initial_reconcile());
  std::vector<ItemRecord> phantoms;
  for (int i = 0; i < 12; ++i) phantoms.push_back(phantom_row(i));  // 12 of 17 missing
  ASSERT_TRUE(store().set_cursor(1));
  quilo().forget_changes_through(quilo().cursor());

  // Refusing to evict does not fail the poll; the reason goes to the log and the resync continues.
  ASSERT_TRUE(worker().poll_changes());
  EXPECT_NE(log().find("batch revalidation skipped error=refusing to evict 12/17 items — batch "
                       "response looks incomplete"),
            std::string::npos);
  for (const auto& row : phantoms) {
    EXPECT_TRUE(store().get_item(row.ulid).value());
    EXPECT_TRUE(fs::exists(row.local_path));
  }
  EXPECT_EQ(stored_cursor(), quilo().cursor());  // the resync still ran
}

TEST_F(PollTest, EvictionSendsBatchesOfAHundredAndSkipsAServerWithoutTheEndpoint) {
  for (int i = 0; i < 250; ++i) {
    ItemRecord row;
    row.ulid = std::to_string(i);
    // Left-pads the number with zeros to 26 characters, so 7 becomes twenty-five zeros and a 7.
    row.ulid.insert(0, 26 - row.ulid.size(), '0');
    row.updated_at = clock_.now();
    ASSERT_TRUE(store().upsert_item(row));
  }
  quilo().inject(Fault{.method = "POST",
                       .path_prefix = "/api/v2/files/items/batch",
                       .times = 1,
                       .status = 404,
                       .body = R"({"message":"Not Found"})"});
  // A 404 from the endpoint itself counts as success with nothing evicted. The fault applies once,
  // so the second call gets real replies.
  ASSERT_EQ(worker().evict_stale_items_via_batch(), std::size_t{0});
  EXPECT_EQ(store().list_items().value().size(), 250u);

  quilo().clear_requests();
  // All 250 missing: refused by the guard after three batches.
  EXPECT_FALSE(worker().evict_stale_items_via_batch());
  const auto batches = requests_to("/api/v2/files/items/batch");
  ASSERT_EQ(batches.size(), 3u);
  // 250 ids make two batches of 100 and a last one of 50.
  EXPECT_EQ(nlohmann::json::parse(batches[2].body)["ids"].size(), 50u);
}

}  // namespace
}  // namespace zavo_sync::engine::testing
