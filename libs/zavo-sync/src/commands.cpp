#include "zavo_sync/commands.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace zavo_sync::engine {

namespace detail {

struct CommandQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<EngineCommand> commands;
  bool receiver_alive = true;
  bool senders_gone = false;
  std::optional<Doorbell> bell;
};

// Shared by every copy of one sender; its end is the end of all senders.
struct SenderPresence {
  explicit SenderPresence(std::shared_ptr<CommandQueue> queue) : queue(std::move(queue)) {}
  SenderPresence(const SenderPresence&) = delete;
  SenderPresence& operator=(const SenderPresence&) = delete;
  ~SenderPresence() {
    std::optional<Doorbell> bell;
    {
      std::lock_guard lock(queue->mutex);
      queue->senders_gone = true;
      bell = queue->bell;
    }
    queue->ready.notify_all();
    if (bell) bell->ring();
  }
  std::shared_ptr<CommandQueue> queue;
};

}  // namespace detail

bool CommandSender::send(EngineCommand command) const {
  std::optional<Doorbell> bell;
  {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->receiver_alive) return false;
    queue_->commands.push_back(command);
    bell = queue_->bell;
  }
  queue_->ready.notify_one();
  if (bell) bell->ring();
  return true;
}

CommandReceiver& CommandReceiver::operator=(CommandReceiver&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

CommandReceiver::~CommandReceiver() { close(); }

void CommandReceiver::close() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_alive = false;
  queue_->commands.clear();
}

std::optional<EngineCommand> CommandReceiver::try_recv() {
  std::lock_guard lock(queue_->mutex);
  if (queue_->commands.empty()) return std::nullopt;
  const EngineCommand command = queue_->commands.front();
  queue_->commands.pop_front();
  return command;
}

std::optional<EngineCommand> CommandReceiver::recv() {
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait(lock, [&] { return !queue_->commands.empty() || queue_->senders_gone; });
  if (queue_->commands.empty()) return std::nullopt;
  const EngineCommand command = queue_->commands.front();
  queue_->commands.pop_front();
  return command;
}

CommandReceiver::Waited CommandReceiver::recv_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait_for(lock, timeout,
                         [&] { return !queue_->commands.empty() || queue_->senders_gone; });
  if (queue_->commands.empty()) return Waited{std::nullopt, queue_->senders_gone};
  const EngineCommand command = queue_->commands.front();
  queue_->commands.pop_front();
  return Waited{command, false};
}

void CommandReceiver::attach(Doorbell bell) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->bell = bell;
  }
  // Whatever arrived before is work for the loop too.
  bell.ring();
}

std::pair<CommandSender, CommandReceiver> command_channel() {
  auto queue = std::make_shared<detail::CommandQueue>();
  auto presence = std::make_shared<detail::SenderPresence>(queue);
  return {CommandSender(queue, std::move(presence)), CommandReceiver(queue)};
}

}  // namespace zavo_sync::engine
