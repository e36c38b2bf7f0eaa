/*
 * Pins down when a channel counts as closed, as seen from both ends. Where an end has to go away,
 * it is moved into a short-lived object or reset, and the test then looks for the effect at the
 * other end, in a reference count or in a call counter.
 */
#include "zavo_core/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace zavo_core {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, ValuesArriveInOrderAndTheChannelClosesOnlyWhenDrainedAndAllSendersAreGone) {
  auto [sender, receiver] = Channel<std::string>::open();
  auto copy = std::make_unique<Channel<std::string>::Sender>(sender);
  EXPECT_TRUE(sender.send("a"));
  EXPECT_TRUE(copy->send("b"));

  { const auto dropped_sender = std::move(sender); }
  copy.reset();  // the last sender is gone, but two values are still queued

  auto first = receiver.try_recv();
  EXPECT_EQ(first.value, "a");
  // One of the two values is still queued, so closed stays false although no sender is left.
  EXPECT_FALSE(first.closed);
  EXPECT_EQ(receiver.recv(), "b");
  const auto last = receiver.try_recv();
  EXPECT_FALSE(last.value);
  EXPECT_TRUE(last.closed);
  EXPECT_FALSE(receiver.recv());  // closed: returns at once
}

TEST(ChannelTest, AnEmptyOpenChannelIsNotClosed) {
  auto [sender, receiver] = Channel<int>::open();
  const auto polled = receiver.try_recv();
  EXPECT_FALSE(polled.value);
  EXPECT_FALSE(polled.closed);
  const auto waited = receiver.recv_for(1ms);
  EXPECT_FALSE(waited.value);
  EXPECT_FALSE(waited.closed);
}

TEST(ChannelTest, SendingFailsOnceTheReceiverIsGoneAndQueuedValuesAreDropped) {
  auto [sender, receiver] = Channel<std::shared_ptr<int>>::open();
  auto value = std::make_shared<int>(7);
  ASSERT_TRUE(sender.send(value));
  // One owner is the test and the other is the queued copy; destroying the receiver has to bring
  // the count back to 1.
  EXPECT_EQ(value.use_count(), 2);
  { const auto dropped_receiver = std::move(receiver); }
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_FALSE(sender.send(value));
  EXPECT_EQ(value.use_count(), 1);
}

TEST(ChannelTest, AWaitingReceiverWakesForAValueFromAnotherThread) {
  auto [sender, receiver] = Channel<int>::open();
  // The thread gets its own copy of the sender, which is gone after the join, so the original is
  // then the last one.
  std::thread producer([s = sender] { s.send(42); });
  EXPECT_EQ(receiver.recv(), 42);
  producer.join();

  std::thread closer([s = std::move(sender)]() mutable { const auto gone = std::move(s); });
  const auto waited = receiver.recv_for(10min);  // returns as soon as the channel closes
  closer.join();
  EXPECT_FALSE(waited.value);
  EXPECT_TRUE(waited.closed);
}

TEST(ChannelTest, TheActivityCallbackRunsOnAttachOnEverySendAndOnClose) {
  auto [sender, receiver] = Channel<int>::open();
  auto calls = std::make_shared<std::atomic<int>>(0);
  receiver.on_activity([calls] { ++*calls; });
  // Attaching alone counts once; the two sends make 3, and losing the only sender makes 4.
  EXPECT_EQ(*calls, 1);
  sender.send(1);
  sender.send(2);
  EXPECT_EQ(*calls, 3);
  { const auto gone = std::move(sender); }
  EXPECT_EQ(*calls, 4);
}

}  // namespace
}  // namespace zavo_core
