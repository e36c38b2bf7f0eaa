/*
 * Tests how a sleeping worker is woken. A Doorbell counts its rings, a waiter hands in the count
 * it saw last, and the command and change channels ring the bell they are attached to. The
 * remaining tests cover the change channel itself: order, closing, and sends without a receiver.
 */
#include "zavo_sync/doorbell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zavo_sync/commands.hpp"
#include "zavo_sync/local_changes.hpp"

namespace zavo_sync::engine {
namespace {

using namespace std::chrono_literals;

TEST(Doorbell, ARingBeforeTheWaitIsNotLost) {
  Doorbell bell;
  const auto seen = bell.rings();
  bell.ring();
  bell.wait(seen, std::nullopt);  // returns at once: the count moved
  EXPECT_EQ(bell.rings(), seen + 1);
}

TEST(Doorbell, EverySourceWakesTheSleeperAndIdleMeansAllRingsSeen) {
  Doorbell bell;
  auto [commands_out, commands_in] = command_channel();
  auto [changes_out, changes_in] = local_change_channel();
  commands_in.attach(bell);
  changes_in.attach(bell);

  std::atomic<int> woken{0};
  std::atomic<bool> stop{false};
  // Structured bindings are captured through references of their own: not
  // every compiler captures a binding itself yet.
  std::thread sleeper([&, &commands_in = commands_in, &changes_in = changes_in] {
    while (!stop) {
      // The count must be read before the channels are emptied. A message arriving after that has
      // then moved the count, and the wait below returns at once instead of sleeping over it.
      const auto seen = bell.rings();
      (void)commands_in.try_recv();
      (void)changes_in.try_recv();
      ++woken;
      bell.wait(seen, std::nullopt);
    }
  });
  // Waits out the sleeper's first pass, so that the number read next is stable and a later
  // increase can only come from the send.
  bell.wait_idle();
  const int before = woken;
  commands_out.send(EngineCommand::SyncNow);
  bell.wait_idle();
  EXPECT_GT(woken, before);
  const int after_command = woken;
  changes_out.send(LocalChange::Modified{"/r/a"});
  bell.wait_idle();
  EXPECT_GT(woken, after_command);

  // Set before the ring: in the other order the sleeper could wake, still read false and go back
  // to sleep, and join would never return.
  stop = true;
  bell.ring();
  sleeper.join();
}

TEST(LocalChangeChannel, DeliversInOrderAndReportsTheCloseAfterTheLastEvent) {
  auto channel = local_change_channel();
  LocalChangeReceiver receiver = std::move(channel.second);
  // Held in an optional so that reset can destroy this sender in the middle of the test while its
  // copy lives on.
  std::optional<LocalChangeSender> sender = std::move(channel.first);
  const LocalChangeSender copy = *sender;
  EXPECT_TRUE(sender->send(LocalChange::Created{"/r/a"}));
  EXPECT_TRUE(copy.send(LocalChange::Renamed{"/r/a", "/r/b"}));
  sender.reset();
  EXPECT_EQ(receiver.try_recv().change, LocalChange(LocalChange::Created{"/r/a"}));
  const auto renamed = receiver.try_recv();
  EXPECT_EQ(renamed.change, LocalChange(LocalChange::Renamed{"/r/a", "/r/b"}));
  EXPECT_FALSE(renamed.closed);
  // Empty and closed are different answers: the channel has nothing left to deliver, but the copy
  // keeps it open.
  EXPECT_FALSE(receiver.try_recv().closed);  // one sender is left
}

TEST(LocalChangeChannel, ClosesWhenEverySenderIsGoneAndDropsSendsWithoutReceiver) {
  // Moving an end into an inner scope destroys it at the closing brace; the moved-from variable
  // that remains must not count as an open end.
  auto [sender, receiver] = local_change_channel();
  { const LocalChangeSender last = std::move(sender); }
  EXPECT_TRUE(receiver.try_recv().closed);

  auto [sender2, receiver2] = local_change_channel();
  { const LocalChangeReceiver gone = std::move(receiver2); }
  EXPECT_FALSE(sender2.send(LocalChange::Removed{"/r/a"}));
}

}  // namespace
}  // namespace zavo_sync::engine
