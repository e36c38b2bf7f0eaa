/*
 * Exercises the gate that holds back a new remote folder larger than the mirror threshold.
 * folder_cleared_for_mirror sizes an unknown folder by listing its items and records a pending
 * decision once the sum is over the limit; approve_folder or exclude_folder then settles it. The
 * tests call worker and engine directly and read the outcome from the store, the status, the
 * command channel and the requests the fake service has recorded.
 */
#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace zavo_sync::engine::testing {
namespace {

class DecisionsTest : public EngineTest {
 protected:
  // Must run before the gate is asked, as the gate judges by the settings then in force. A value
  // of zero or below turns it off.
  void set_threshold(std::optional<std::int64_t> bytes) {
    engine().update_settings([&](EngineSettings& s) {
      s.mirror_threshold_bytes = bytes;
      s.mirror_contents = true;
    });
  }

  // Each page is a request of its own, so this counts the pages fetched since the last
  // clear_requests.
  std::size_t listings_of(const std::string& folder) {
    return requests_to("/api/v2/files/folders/" + folder + "/items").size();
  }
};

// The limit is inclusive: 600 + 400 = 1000 bytes passes, 600 + 401 = 1001 is held.
TEST_F(DecisionsTest, TheGateOpensAtTheThresholdAndHoldsOneByteOver) {
  set_threshold(1000);
  const auto at = quilo().add_folder("At", std::nullopt);
  quilo().add_item("a", at, Content::generated(600, 1));
  quilo().add_item("b", at, Content::generated(400, 2));
  const auto over = quilo().add_folder("Over", std::nullopt);
  quilo().add_item("a", over, Content::generated(600, 1));
  quilo().add_item("b", over, Content::generated(401, 2));

  EXPECT_TRUE(worker().folder_cleared_for_mirror(at));
  // A folder that passes leaves no decision behind; only the one held back gets a row.
  EXPECT_FALSE(store().get_folder_decision(at).value());

  EXPECT_FALSE(worker().folder_cleared_for_mirror(over));
  const auto pending = store().list_pending_folder_decisions().value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].folder_ulid, over);
  EXPECT_EQ(pending[0].name, over);  // not in the folders table yet
  EXPECT_EQ(pending[0].size_bytes, 1001);
  EXPECT_EQ(engine().status().pending_folder_decisions, 1);
  EXPECT_NE(log().find("new remote folder exceeds the mirror threshold — waiting for a decision"),
            std::string::npos);

  // Answered from the row from now on, without listing again.
  quilo().clear_requests();
  EXPECT_FALSE(worker().folder_cleared_for_mirror(over));
  EXPECT_EQ(listings_of(over), 0u);
}

TEST_F(DecisionsTest, NoListingForAKnownFolderOrAGateThatIsOff) {
  const auto known = quilo().add_folder("Known", std::nullopt);
  ASSERT_TRUE(worker().initial_reconcile());
  quilo().clear_requests();
  // With a limit of one byte the gate is on, so Known passes because the store has it from the
  // reconcile, not because the gate is off.
  set_threshold(1);
  EXPECT_TRUE(worker().folder_cleared_for_mirror(known));
  set_threshold(0);
  EXPECT_TRUE(worker().folder_cleared_for_mirror("01UNKNOWN00000000000000000"));
  set_threshold(-1);
  EXPECT_TRUE(worker().folder_cleared_for_mirror("01UNKNOWN00000000000000000"));
  // Covers all three calls above: a known folder and a disabled gate are both settled without
  // asking the server.
  EXPECT_TRUE(quilo().requests().empty());
}

TEST_F(DecisionsTest, SizingStopsOnceThePagesExceedTheThreshold) {
  set_threshold(150);
  const auto big = quilo().add_folder("Big", std::nullopt);
  for (int i = 0; i < 450; ++i) quilo().add_item(std::to_string(i), big, Content::bytes("x"));
  EXPECT_FALSE(worker().folder_cleared_for_mirror(big));
  // With pages of 100 one-byte items the sum is 100 after the first, within 150, and 200 after the
  // second, which settles it. The other 250 items are never listed.
  EXPECT_EQ(listings_of(big), 2u);
}

TEST_F(DecisionsTest, ApprovingQueuesEveryItemAndAsksForASync) {
  set_threshold(10);
  const auto folder = quilo().add_folder("Fotos", std::nullopt);
  for (int i = 0; i < 250; ++i) quilo().add_item(std::to_string(i), folder, Content::bytes("xx"));
  ASSERT_FALSE(worker().folder_cleared_for_mirror(folder));

  quilo().clear_requests();
  ASSERT_TRUE(engine().approve_folder(folder));
  // Sizing could stop early, but approval needs every item: 250 items make pages of 100, 100 and
  // 50.
  EXPECT_EQ(listings_of(folder), 3u);
  // One job per item, all still queued, since nothing has drained them here.
  EXPECT_EQ(store().recent_jobs(1000).value().size(), 250u);
  EXPECT_EQ(store().get_folder_decision(folder).value(), "sync");
  EXPECT_EQ(engine().status().pending_folder_decisions, 0);
  EXPECT_EQ(commands_->try_recv(), EngineCommand::SyncNow);
  EXPECT_EQ(commands_->try_recv(), std::nullopt);  // sent once
  EXPECT_TRUE(worker().folder_cleared_for_mirror(folder));
}

// Exclusion is a lasting answer: no job, no request for a sync, and later events in the folder do
// not bring its contents back.
TEST_F(DecisionsTest, ExcludingQueuesNothingAndKeepsTheFolderGated) {
  set_threshold(1);
  const auto folder = quilo().add_folder("Videos", std::nullopt);
  const auto video = quilo().add_item("v.mp4", folder, Content::bytes("xx"));
  ASSERT_FALSE(worker().folder_cleared_for_mirror(folder));
  ASSERT_TRUE(engine().exclude_folder(folder));
  EXPECT_EQ(store().get_folder_decision(folder).value(), "exclude");
  EXPECT_EQ(commands_->try_recv(), std::nullopt);

  // A later change in the folder only refreshes the item's metadata.
  zavo_api::records::ChangeEvent change;
  change.type = "item_updated";
  change.item_ulid = video;
  change.folder_ulid = folder;
  // The event is handled successfully rather than rejected, and the item's row is written without
  // a download being queued.
  ASSERT_TRUE(worker().handle_event(change));
  EXPECT_TRUE(store().recent_jobs(10).value().empty());
  EXPECT_EQ(stored_item(video).name, "v.mp4");
}

// The error text names the step that failed, here the listing, and not the HTTP status behind it.
TEST_F(DecisionsTest, AFailedApprovalListingIsReportedAsListItems) {
  const auto folder = quilo().add_folder("F", std::nullopt);
  quilo().inject(Fault{.method = "GET", .path_prefix = "/api/v2/files/folders/", .status = 500});
  const auto approved = engine().approve_folder(folder);
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error().text(), "list items");
}

}  // namespace
}  // namespace zavo_sync::engine::testing
