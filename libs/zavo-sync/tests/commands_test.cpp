/*
 * Checks the channel that carries engine commands from copyable senders to one receiver. Copies of
 * a sender feed the same queue, and the channel closes for the receiver when the last copy is
 * destroyed, after queued commands have been delivered.
 */
#include "zavo_sync/commands.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace zavo_sync::engine {
namespace {

using namespace std::chrono_literals;

TEST(CommandChannel, DeliversCommandsInOrderAsOneByteValues) {
  static_assert(sizeof(EngineCommand) == 1);
  EXPECT_EQ(static_cast<int>(EngineCommand::Pause), 0);
  EXPECT_EQ(static_cast<int>(EngineCommand::Resume), 1);
  EXPECT_EQ(static_cast<int>(EngineCommand::SyncNow), 2);
  EXPECT_EQ(static_cast<int>(EngineCommand::Shutdown), 3);

  auto [sender, receiver] = command_channel();
  const CommandSender copy = sender;
  EXPECT_TRUE(sender.send(EngineCommand::Pause));
  EXPECT_TRUE(copy.send(EngineCommand::SyncNow));
  EXPECT_EQ(receiver.try_recv(), EngineCommand::Pause);
  EXPECT_EQ(receiver.recv(), EngineCommand::SyncNow);
  EXPECT_EQ(receiver.try_recv(), std::nullopt);
  // A time-out yields no command but leaves `closed` false, which tells it apart from a closed
  // channel.
  const auto waited = receiver.recv_for(1ms);
  EXPECT_FALSE(waited.command);
  EXPECT_FALSE(waited.closed);
}

TEST(CommandChannel, CommandsSentAfterTheReceiverIsGoneAreDroppedSilently) {
  auto [sender, receiver] = command_channel();
  sender.send(EngineCommand::SyncNow);
  { const CommandReceiver gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(EngineCommand::Shutdown));
}

TEST(CommandChannel, TheReceiverSeesTheChannelClosedOnceEverySenderIsGone) {
  auto channel = command_channel();
  CommandReceiver receiver = std::move(channel.second);
  // Held in optionals so that `reset` can destroy each sender at a chosen moment.
  std::optional<CommandSender> sender = std::move(channel.first);
  std::optional<CommandSender> copy = *sender;
  sender->send(EngineCommand::Resume);
  sender.reset();
  std::thread closer([&] { copy.reset(); });
  EXPECT_EQ(receiver.recv(), EngineCommand::Resume);  // queued commands still arrive
  EXPECT_EQ(receiver.recv(), std::nullopt);           // then the close, without a time-out
  closer.join();
  // Returns at once despite the hour, because the channel is already closed.
  EXPECT_TRUE(receiver.recv_for(1h).closed);
}

TEST(CommandChannel, AWaitingReceiverWakesForACommandFromAnotherThread) {
  auto [sender, receiver] = command_channel();
  // The thread owns a copy, so the channel stays open through `sender` after the thread ends.
  std::thread producer([s = sender] { s.send(EngineCommand::Shutdown); });
  EXPECT_EQ(receiver.recv_for(1h).command, EngineCommand::Shutdown);
  producer.join();
}

}  // namespace
}  // namespace zavo_sync::engine
