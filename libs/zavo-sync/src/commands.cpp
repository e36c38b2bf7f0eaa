/*
 * Carries engine commands to their receiver by wrapping a zavo_core channel, whose two ends
 * command_channel creates together.
 */
#include "zavo_sync/commands.hpp"

namespace zavo_sync::engine {

bool CommandSender::send(EngineCommand command) const { return sender_.send(command); }

// Only the value is passed on, so an empty queue and a closed channel look the same here; recv_for
// reports the difference.
std::optional<EngineCommand> CommandReceiver::try_recv() { return receiver_.try_recv().value; }

std::optional<EngineCommand> CommandReceiver::recv() { return receiver_.recv(); }

CommandReceiver::Waited CommandReceiver::recv_for(std::chrono::nanoseconds timeout) {
  auto received = receiver_.recv_for(timeout);
  return Waited{received.value, received.closed};
}

void CommandReceiver::attach(Doorbell bell) {
  receiver_.on_activity([bell] { bell.ring(); });
}

std::pair<CommandSender, CommandReceiver> command_channel() {
  auto [sender, receiver] = zavo_core::Channel<EngineCommand>::open();
  return {CommandSender(std::move(sender)), CommandReceiver(std::move(receiver))};
}

}  // namespace zavo_sync::engine
