/*
 * Tests the gate that a local deletion has to pass before it may reach the server, with a manual
 * clock and a temporary directory as the sync root. Deletions enter by enqueue_delete and leave by
 * drain_ready_deletes, which returns those that are due, or an error carrying the alert text when
 * the root is missing or too large a share would go. After such an error the gate stays shut and
 * later drains return an empty list. mark_started begins the grace and opens a tripped gate again,
 * so it comes before the first drain.
 */
#include "zavo_sync/safety.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_folder.hpp"

namespace zavo_sync::safety {
namespace {

using namespace std::chrono_literals;
using zavo_core::time::ManualClock;
using zavo_fs::testing::TempFolder;
using zavo_fs::testing::write_file;

// An error comes out as an empty list, the same as "nothing is due". Tests that have to tell the
// two apart look at the result itself.
std::vector<std::string> ulids(const Safety::Released& released) {
  std::vector<std::string> out;
  if (released) {
    for (const auto& entry : *released) out.push_back(entry.item_ulid);
  }
  return out;
}

// A started safety past its grace, with a healthy root whose files are gone.
class SafetyTest : public ::testing::Test {
 protected:
  // The grace begins here, at the clock's present time; a test gets past it by advancing the
  // clock.
  SafetyTest() { safety.mark_started(clock); }

  // No file is created, so each queued path is missing on disk. The prefix keeps batches apart,
  // since a name queued twice would count as one entry with its first time.
  void queue_gone(int count, const std::string& prefix = "I") {
    for (int i = 0; i < count; ++i) {
      const std::string name = prefix + std::to_string(i);
      safety.enqueue_delete(name, (root / name).string(), clock);
    }
  }

  // The total is what the share of deletions is measured against: large totals keep the limit out
  // of play, small ones bring it in.
  Safety::Released drain(std::uint64_t total) {
    return safety.drain_ready_deletes(root.path(), total, clock);
  }

  TempFolder root;
  ManualClock clock;
  Safety safety;
};

// The grace lasts 60 s and the hold 120 s. At 119 s the grace is over and the hold alone keeps the
// entry back; at exactly 120 s it is released.
TEST_F(SafetyTest, ADeletionIsHeldForTheHoldTimeAndNothingLeavesInTheStartGrace) {
  queue_gone(1);
  clock.advance(59s);
  EXPECT_TRUE(safety.snapshot(clock).in_initial_grace);
  EXPECT_EQ(ulids(drain(1000)), std::vector<std::string>{});
  clock.advance(60s);  // 119 s held
  EXPECT_FALSE(safety.snapshot(clock).in_initial_grace);
  EXPECT_EQ(ulids(drain(1000)), std::vector<std::string>{});
  EXPECT_EQ(safety.snapshot(clock).pending_deletes, 1u);
  clock.advance(1s);  // 120 s held
  EXPECT_EQ(ulids(drain(1000)), std::vector<std::string>{"I0"});
  const auto status = safety.snapshot(clock);
  EXPECT_EQ(status.pending_deletes, 0u);
  EXPECT_EQ(status.recent_propagated_deletes, 1u);
}

// The release comes 120 s after the first queuing. Had the second one restarted the hold, only 20
// s would have passed.
TEST_F(SafetyTest, QueuingAnItemTwiceKeepsItsFirstTime) {
  queue_gone(1);
  clock.advance(100s);
  queue_gone(1);
  EXPECT_EQ(safety.snapshot(clock).pending_deletes, 1u);
  clock.advance(20s);
  EXPECT_EQ(ulids(drain(1000)), std::vector<std::string>{"I0"});
}

TEST_F(SafetyTest, AFileThatCameBackIsDroppedWithoutRelease) {
  queue_gone(2);
  write_file(root / "I1", "back");
  clock.advance(60s);
  EXPECT_EQ(ulids(drain(1000)), std::vector<std::string>{});
  // The file that came back leaves the queue at this drain, long before its hold would end, so one
  // entry of two remains although nothing was released.
  EXPECT_EQ(safety.snapshot(clock).pending_deletes, 1u);
  clock.advance(60s);
  EXPECT_EQ(ulids(drain(1000)), std::vector<std::string>{"I0"});
}

TEST_F(SafetyTest, TheLimitTripsOnlyAboveTheRatioWithAtLeastFiveDeletions) {
  struct Case {
    int deletes;
    std::uint64_t total;
    bool trips;
  };
  // Four of four is 100 % but under the minimum of five. Five of 50 is exactly 10 % and passes,
  // while five of 49 is 10.2 % and trips. With a total of 0 there is no share to work out, so even
  // nine do not trip.
  for (const Case& c : {Case{4, 4, false}, Case{5, 50, false}, Case{5, 49, true}, Case{9, 0, false},
                        Case{5, 40, true}}) {
    SCOPED_TRACE(std::to_string(c.deletes) + " of " + std::to_string(c.total));
    // Each case needs its own safety, since a trip or the releases still in the window would carry
    // over into the next.
    Safety fresh;
    fresh.mark_started(clock);
    for (int i = 0; i < c.deletes; ++i) {
      fresh.enqueue_delete("I" + std::to_string(i), (root / ("I" + std::to_string(i))).string(),
                           clock);
    }
    clock.advance(120s);
    const auto released = fresh.drain_ready_deletes(root.path(), c.total, clock);
    EXPECT_EQ(!released, c.trips);
    EXPECT_EQ(fresh.snapshot(clock).tripped_alert.has_value(), c.trips);
  }
}

TEST_F(SafetyTest, ATripNamesItsNumbersRequeuesTheDeletionsAndBlocksUntilRestart) {
  queue_gone(1, "old");
  clock.advance(100s);
  queue_gone(5);
  clock.advance(20s);  // only "old0" is ready: no trip yet
  EXPECT_EQ(ulids(drain(40)), std::vector<std::string>{"old0"});
  clock.advance(100s);  // the five are ready; with the one before, 6 of 40
  const auto released = drain(40);
  ASSERT_FALSE(released);
  const std::string text =
      "Schutz ausgelöst: 6 Löschungen innerhalb 5 Min würden 15 % der 40 synchronisierten "
      "Dateien betreffen (Limit 10 %). Sync gestoppt — bitte prüfen.";
  EXPECT_EQ(released.error().text, text);
  EXPECT_EQ(safety.snapshot(clock).tripped_alert, text);
  // The five that tripped the limit are back in the queue; old0 was released earlier and is not
  // among them.
  EXPECT_EQ(safety.snapshot(clock).pending_deletes, 5u);

  clock.advance(1h);
  // Against a million files the share would be tiny, so it is the earlier trip that still blocks.
  EXPECT_EQ(ulids(drain(1'000'000)), std::vector<std::string>{});
  EXPECT_EQ(safety.snapshot(clock).pending_deletes, 5u);

  safety.mark_started(clock);
  // 60 s end the new grace. That is less than a hold, so the restart did not begin the holds anew,
  // and the entries come out in the order they were queued.
  clock.advance(60s);
  EXPECT_EQ(ulids(drain(1'000'000)), (std::vector<std::string>{"I0", "I1", "I2", "I3", "I4"}));
}

TEST(SafetyText, FiveOfFortyRoundsHalfUp) {
  // Five of 40 are 12.5 %. The percentage is handed in as the whole number 13 and appears in the
  // text as given.
  EXPECT_EQ(Safety::trip_text(5, 5, 13, 40, 10),
            "Schutz ausgelöst: 5 Löschungen innerhalb 5 Min würden 13 % der 40 "
            "synchronisierten Dateien betreffen (Limit 10 %). Sync gestoppt — bitte prüfen.");
}

// Four at a time stay under the minimum of five, so each batch alone passes even with a total of
// 10. If the first four still counted, the second drain would see eight of ten and trip.
TEST_F(SafetyTest, ReleasesOlderThanTheWindowNoLongerCount) {
  queue_gone(4, "a");
  clock.advance(120s);
  EXPECT_EQ(ulids(drain(10)).size(), 4u);
  clock.advance(181s);  // the four were released 301 s ago by the next check
  queue_gone(4, "b");
  clock.advance(120s);
  EXPECT_EQ(ulids(drain(10)).size(), 4u);
  EXPECT_EQ(safety.snapshot(clock).recent_propagated_deletes, 4u);
}

TEST_F(SafetyTest, AnUnreachableRootBlocksInTheGraceAndStaysBlockedAfterItReturns) {
  Safety fresh;
  fresh.mark_started(clock);
  fresh.enqueue_delete("I0", (root / "gone").string(), clock);
  const auto missing = root / "sync";
  const std::string text = "Sync-Ordner '" + missing.string() +
                           "' nicht erreichbar — Schutz aktiv: keine Löschungen werden propagiert";
  // No time has passed since the start, so the error shows that the root is checked even during
  // the grace.
  const auto blocked = fresh.drain_ready_deletes(missing, 100, clock);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, text);
  EXPECT_EQ(fresh.snapshot(clock).tripped_alert, text);

  std::filesystem::create_directory(missing);
  clock.advance(10min);
  // The directory is back and the hold long over, but a block once set does not lift by itself.
  EXPECT_EQ(ulids(fresh.drain_ready_deletes(missing, 100, clock)), std::vector<std::string>{});
  EXPECT_EQ(fresh.snapshot(clock).tripped_alert, text);
}

TEST(SafetyRoot, OnlyAReadableDirectoryIsHealthy) {
  TempFolder folder;
  write_file(folder / "file", "x");
  std::filesystem::create_directory_symlink(folder.path(), folder / "link");
  EXPECT_TRUE(Safety::sync_root_healthy(folder.path()));
  EXPECT_TRUE(Safety::sync_root_healthy(folder / "link"));
  EXPECT_FALSE(Safety::sync_root_healthy(folder / "file"));
  EXPECT_FALSE(Safety::sync_root_healthy(folder / "missing"));
  // The length of 2 keeps the NUL in the string. A system call would stop reading at it and see
  // the healthy folder instead, so such a path has to be refused.
  EXPECT_FALSE(Safety::sync_root_healthy(
      std::filesystem::path(folder.path().string() + std::string("\0x", 2))));
}

TEST(SafetyStatus, AFreshSafetyIsInItsGraceWithNothingQueued) {
  ManualClock clock;
  Safety safety;
  // A safety that was never started counts as being in its grace.
  EXPECT_EQ(safety.snapshot(clock), (engine::SafetyStatus{std::nullopt, true, 0, 0, std::nullopt}));
  safety.mark_started(clock);
  EXPECT_EQ(safety.snapshot(clock).started_at, clock.now());
}

}  // namespace
}  // namespace zavo_sync::safety
