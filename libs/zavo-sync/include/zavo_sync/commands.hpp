// The engine's command channel: an unbounded queue of one-byte commands
// from any number of senders (every copy of the engine handle) to the one
// receiver owned by the run loop.
//
// Sending never blocks and never fails towards the caller: once the receiver
// is gone the command is dropped. The receiver sees the channel closed when
// every sender is gone and the queue is empty. Both ends are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "zavo_core/channel.hpp"
#include "zavo_sync/doorbell.hpp"

namespace zavo_sync::engine {

enum class EngineCommand : std::uint8_t {
  Pause = 0,
  Resume = 1,
  SyncNow = 2,
  Shutdown = 3,
};

class CommandReceiver;

// The sending end. Copies share the channel; the channel counts as closed
// for the receiver when the last copy is gone.
class CommandSender {
 public:
  // Queues `command`; yields false (and drops it) when the receiver is gone.
  bool send(EngineCommand command) const;

 private:
  friend std::pair<CommandSender, CommandReceiver> command_channel();
  explicit CommandSender(zavo_core::Channel<EngineCommand>::Sender sender)
      : sender_(std::move(sender)) {}

  zavo_core::Channel<EngineCommand>::Sender sender_;
};

// The receiving end; move-only. Destroying it drops every queued command and
// makes later sends fail.
class CommandReceiver {
 public:
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
  CommandReceiver(const CommandReceiver&) = delete;
  CommandReceiver& operator=(const CommandReceiver&) = delete;
  ~CommandReceiver() = default;

  // The oldest queued command, without waiting.
  [[nodiscard]] std::optional<EngineCommand> try_recv();

  // Waits for a command; nothing means the channel is closed (every sender
  // gone and nothing queued).
  [[nodiscard]] std::optional<EngineCommand> recv();

  // Waits at most `timeout` (real time). `closed` tells an empty, closed
  // channel apart from a time-out.
  struct Waited {
    std::optional<EngineCommand> command;
    bool closed = false;
  };
  [[nodiscard]] Waited recv_for(std::chrono::nanoseconds timeout);

  // From now on every send and the close of the channel also ring `bell`,
  // so a loop waiting on several sources wakes for this one.
  void attach(Doorbell bell);

 private:
  friend std::pair<CommandSender, CommandReceiver> command_channel();
  explicit CommandReceiver(zavo_core::Channel<EngineCommand>::Receiver receiver)
      : receiver_(std::move(receiver)) {}

  zavo_core::Channel<EngineCommand>::Receiver receiver_;
};

// A new, open channel.
[[nodiscard]] std::pair<CommandSender, CommandReceiver> command_channel();

}  // namespace zavo_sync::engine
