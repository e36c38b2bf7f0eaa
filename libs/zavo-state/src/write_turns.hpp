// The store's own write lock: one writer at a time, in the order they came
// (first come, first served), each waiting at most a bound of its own.
//
// SQLite's own lock is not fair: a writer that finds it taken sleeps and
// tries again (1, 2, 5 ... 100 ms), so a thread that commits page after page
// microseconds apart takes it again every time, and the sleeper gets in
// almost never. Here a caller that finds the turn taken joins a queue, and
// the holder hands the turn to the first in the queue when it ends: a
// waiter sees at most the writes queued before it go first, however fast
// they come. A waiter whose bound passes leaves the queue, and the ones
// behind it move up.
//
// Thread-safe; the turn belongs to no thread (it is handed over by value), so
// whoever holds it must end it exactly once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace zavo_state::store::detail {

class WriteTurns {
 public:
  // A place in the queue. A caller that waits once makes one on its stack;
  // one that may be queued by someone else before it waits (the checkpoint
  // thread, see checkpointer.hpp) keeps one and reuses it.
  class Ticket {
   private:
    friend class WriteTurns;
    std::condition_variable granted_changed_;
    bool queued_ = false;
    bool granted_ = false;
  };

  using Clock = std::chrono::steady_clock;

  // Waits until `ticket` has the turn (queueing it unless it is queued
  // already); false when `deadline` passed first, the ticket then out of the
  // queue.
  [[nodiscard]] bool take(Ticket& ticket, Clock::time_point deadline);
  [[nodiscard]] bool take(Clock::duration bound) {
    Ticket ticket;
    return take(ticket, Clock::now() + bound);
  }
  // Queues `ticket` without waiting; nothing when it is queued already or
  // has the turn. Its holder takes the turn later with take().
  void enqueue(Ticket& ticket);
  // Ends the turn and hands it to the first in the queue.
  void end();

 private:
  std::mutex mutex_;
  bool taken_ = false;
  std::deque<Ticket*> queue_;
};

// A turn held; ends it when it goes out of scope.
class WriteTurn {
 public:
  WriteTurn() = default;
  explicit WriteTurn(WriteTurns& turns) : turns_(&turns) {}
  WriteTurn(WriteTurn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)) {}
  WriteTurn& operator=(WriteTurn&& other) noexcept {
    if (this != &other) {
      reset();
      turns_ = std::exchange(other.turns_, nullptr);
    }
    return *this;
  }
  ~WriteTurn() { reset(); }
  void reset() {
    if (turns_ != nullptr) std::exchange(turns_, nullptr)->end();
  }

 private:
  WriteTurns* turns_ = nullptr;
};

}  // namespace zavo_state::store::detail
