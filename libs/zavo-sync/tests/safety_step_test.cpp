// The engine's deletion step against the fake service, a real database and a
// real sync root.
#include "engine_fixture.hpp"

namespace zavo_sync::engine::testing {
namespace {

using namespace std::chrono_literals;

class DeletionStepTest : public EngineTest {
 protected:
  // Server items with rows whose local files are gone, queued for deletion.
  std::vector<std::string> queue_deleted(int count) {
    // The files are never written, and that is what makes them gone. Each hold starts at the
    // clock's present time, so a test has to advance the clock after this call. The checks in the
    // loop are EXPECT because ASSERT cannot be used in a function that returns a value.
    std::vector<std::string> ulids;
    for (int i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      const std::string ulid = quilo().add_item(name, std::nullopt, Content::bytes("x"));
      EXPECT_TRUE(store().upsert_item(item_row(ulid, name, root_ / name)));
      engine().safety().enqueue_delete(ulid, (root_ / name).string(), clock_);
      ulids.push_back(ulid);
    }
    return ulids;
  }
};

// Grace and hold both start at the same moment here, so the 120 s further down end both. The first
// pass runs with no time gone and must send nothing.
TEST_F(DeletionStepTest, AReleasedDeletionReachesTheServerAndLeavesTheStore) {
  engine().safety().mark_started(clock_);
  const auto ulids = queue_deleted(1);
  // One deletion in 31 rows is about 3 %.
  for (int i = 0; i < 30; ++i) {  // the rest of the account keeps the ratio low
    ASSERT_TRUE(store().upsert_item(item_row("K" + std::to_string(i), "k", root_ / "k")));
  }
  worker().process_pending_deletes_silent();
  EXPECT_TRUE(quilo().item(ulids[0]).has_value());  // still in the start grace
  EXPECT_TRUE(engine().status().safety.in_initial_grace);

  clock_.advance(120s);
  worker().process_pending_deletes_silent();
  EXPECT_FALSE(quilo().item(ulids[0]).has_value());
  EXPECT_FALSE(store().get_item(ulids[0]).value().has_value());
  const auto status = engine().status();
  EXPECT_EQ(status.safety.recent_propagated_deletes, 1u);
  EXPECT_EQ(status.safety.pending_deletes, 0u);
  // The start time stays that of mark_started, 120 s back, and is not moved by the passes.
  EXPECT_EQ(status.safety.started_at, clock_.now() - 120s);
  EXPECT_FALSE(status.last_error);
}

TEST_F(DeletionStepTest, AFailedDeletionWaitsAFullHoldAgainAndStillCountsInTheWindow) {
  engine().safety().mark_started(clock_);
  const auto ulids = queue_deleted(1);
  clock_.advance(120s);
  // The item is released from the hold as usual, and only the request to the server fails.
  quilo().inject(Fault{.method = "DELETE", .status = 500});
  worker().process_pending_deletes_silent();
  EXPECT_TRUE(quilo().item(ulids[0]).has_value());
  EXPECT_NE(log().find("remote delete failed; will retry"), std::string::npos);
  EXPECT_EQ(engine().status().safety.pending_deletes, 1u);
  // The window counts releases, not successes: the item is still on the server and is counted all
  // the same.
  EXPECT_EQ(engine().status().safety.recent_propagated_deletes, 1u);

  // The new hold runs from the failed attempt, so 119 s are too few and the 120th lets the
  // deletion go again.
  clock_.advance(119s);
  worker().process_pending_deletes_silent();
  EXPECT_TRUE(quilo().item(ulids[0]).has_value());
  clock_.advance(1s);
  worker().process_pending_deletes_silent();
  EXPECT_FALSE(quilo().item(ulids[0]).has_value());
}

// Both deletions are ready in the same pass. The first request is refused, which has to end the
// pass before the second is sent.
TEST_F(DeletionStepTest, ARefusedTokenPausesSignsOutAndDropsTheRestOfThePass) {
  engine().safety().mark_started(clock_);
  const auto ulids = queue_deleted(2);
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(store().upsert_item(item_row("K" + std::to_string(i), "k", root_ / "k")));
  }
  clock_.advance(120s);
  quilo().revoke_token(quilo().token());
  worker().process_pending_deletes_silent();
  const auto status = engine().status();
  EXPECT_TRUE(status.paused);
  EXPECT_FALSE(status.auth_ok);
  EXPECT_EQ(status.last_error, "auth invalid — re-pair required");
  // Neither deletion goes back into the queue, unlike after an ordinary server error, where the
  // item waits for another try.
  EXPECT_EQ(status.safety.pending_deletes, 0u);
  EXPECT_EQ(requests_to("/api/v2/files/items/").size(), 1u);  // the second was never sent
}

TEST_F(DeletionStepTest, AMissingSyncRootShowsTheAlertAndSendsNothing) {
  engine().safety().mark_started(clock_);
  queue_deleted(1);
  clock_.advance(120s);
  // The root goes only after the hold is over, so the missing directory is the one thing that can
  // stop the deletion.
  fs::remove_all(root_);
  worker().process_pending_deletes_silent();
  const std::string alert = "Sync-Ordner '" + root_.string() +
                            "' nicht erreichbar — Schutz aktiv: keine Löschungen werden propagiert";
  const auto status = engine().status();
  EXPECT_EQ(status.last_error, alert);
  EXPECT_EQ(status.safety.tripped_alert, alert);
  // The deletion is blocked, not dropped: it stays queued.
  EXPECT_EQ(status.safety.pending_deletes, 1u);
  EXPECT_NE(log().find("pending deletes blocked"), std::string::npos);
  EXPECT_TRUE(requests_to("/api/v2/files/items/").empty());
}

}  // namespace
}  // namespace zavo_sync::engine::testing
