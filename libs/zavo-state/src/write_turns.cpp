#include "write_turns.hpp"

#include <algorithm>

namespace zavo_state::store::detail {

bool WriteTurns::take(Ticket& ticket, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (ticket.granted_) {  // handed over while it waited in the queue unwatched
    ticket.granted_ = false;
    return true;
  }
  if (!ticket.queued_) {
    if (!taken_ && queue_.empty()) {
      taken_ = true;
      return true;
    }
    ticket.queued_ = true;
    queue_.push_back(&ticket);
  }
  if (ticket.granted_changed_.wait_until(lock, deadline, [&] { return ticket.granted_; })) {
    ticket.granted_ = false;  // ready for its next use
    return true;
  }
  std::erase(queue_, &ticket);
  ticket.queued_ = false;
  return false;
}

void WriteTurns::enqueue(Ticket& ticket) {
  std::lock_guard lock(mutex_);
  if (ticket.queued_ || ticket.granted_) return;
  if (!taken_ && queue_.empty()) {
    taken_ = true;
    ticket.granted_ = true;
    return;
  }
  ticket.queued_ = true;
  queue_.push_back(&ticket);
}

void WriteTurns::end() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    taken_ = false;
    return;
  }
  Ticket* next = queue_.front();
  queue_.pop_front();
  next->queued_ = false;
  next->granted_ = true;
  // Under the mutex: once it sees granted_ the waiter may return and its
  // ticket, on its stack, may be gone.
  next->granted_changed_.notify_one();
}

}  // namespace zavo_state::store::detail
