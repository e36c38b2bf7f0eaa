// Channel<T>: an unbounded queue from any number of senders to one receiver.
//
//   auto [sender, receiver] = Channel<Job>::open();
//   sender.send(job);                          // any thread, never blocks
//   auto next = receiver.recv();               // waits; nothing once closed
//
// Sending never blocks and never fails towards the caller beyond its result:
// once the receiver is gone a sent value is dropped and `send` yields false.
// Copies of a sender share the channel; the receiver sees it closed once
// every copy is gone and nothing is queued. The receiver is move-only;
// destroying it drops whatever is still queued. Both ends are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zavo_core {

template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    bool receiver_alive = true;
    bool senders_gone = false;
    std::function<void()> on_activity;
  };

  // Shared by every copy of one sender; its end is the end of all senders.
  struct SenderPresence {
    explicit SenderPresence(std::shared_ptr<State> s) : state(std::move(s)) {}
    SenderPresence(const SenderPresence&) = delete;
    SenderPresence& operator=(const SenderPresence&) = delete;
    ~SenderPresence() {
      std::function<void()> notify;
      {
        std::lock_guard lock(state->mutex);
        state->senders_gone = true;
        notify = state->on_activity;
      }
      state->ready.notify_all();
      if (notify) notify();
    }
    std::shared_ptr<State> state;
  };

 public:
  class Receiver;

  // The sending end; cheap to copy.
  class Sender {
   public:
    // Queues `value`; yields false (and drops it) when the receiver is gone.
    bool send(T value) const {
      State& state = *presence_->state;
      std::function<void()> notify;
      {
        std::lock_guard lock(state.mutex);
        if (!state.receiver_alive) return false;
        state.queue.push_back(std::move(value));
        notify = state.on_activity;
      }
      state.ready.notify_one();
      if (notify) notify();
      return true;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<SenderPresence> presence) : presence_(std::move(presence)) {}
    std::shared_ptr<SenderPresence> presence_;
  };

  // The receiving end; move-only.
  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // A value, or none; `closed` tells an empty, closed channel apart from
    // one that is merely empty (or a wait that timed out).
    struct Received {
      std::optional<T> value;
      bool closed = false;
    };

    // The oldest queued value, without waiting.
    [[nodiscard]] Received try_recv() {
      std::lock_guard lock(state_->mutex);
      return take_locked();
    }

    // Waits for a value; none means the channel is closed.
    [[nodiscard]] std::optional<T> recv() {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders_gone; });
      return take_locked().value;
    }

    // Waits at most `timeout` (real time).
    [[nodiscard]] Received recv_for(std::chrono::nanoseconds timeout) {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait_for(lock, timeout,
                             [&] { return !state_->queue.empty() || state_->senders_gone; });
      return take_locked();
    }

    // From now on every send and the close of the channel also call
    // `notify` (on the sending thread, outside the channel's lock), so a loop
    // waiting on several sources wakes for this one. It is called once at
    // once as well: whatever arrived before is news for the loop too.
    void on_activity(std::function<void()> notify) {
      {
        std::lock_guard lock(state_->mutex);
        state_->on_activity = notify;
      }
      if (notify) notify();
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    Received take_locked() {
      if (state_->queue.empty()) return Received{std::nullopt, state_->senders_gone};
      Received received{std::move(state_->queue.front()), false};
      state_->queue.pop_front();
      return received;
    }

    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
    }

    std::shared_ptr<State> state_;
  };

  // A new, open channel.
  [[nodiscard]] static std::pair<Sender, Receiver> open() {
    auto state = std::make_shared<State>();
    return {Sender(std::make_shared<SenderPresence>(state)), Receiver(state)};
  }
};

}  // namespace zavo_core
