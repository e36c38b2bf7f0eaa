#include "zavo_sync/doorbell.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace zavo_sync::engine {

struct Doorbell::Line {
  std::mutex mutex;
  std::condition_variable rung;
  std::condition_variable idle_changed;
  std::uint64_t rings = 0;
  // The ring count a sleeper has seen, while one sleeps.
  std::optional<std::uint64_t> sleeping_at;
};

Doorbell::Doorbell() : line_(std::make_shared<Line>()) {}

void Doorbell::ring() const {
  {
    std::lock_guard lock(line_->mutex);
    ++line_->rings;
  }
  line_->rung.notify_all();
  line_->idle_changed.notify_all();
}

std::uint64_t Doorbell::rings() const {
  std::lock_guard lock(line_->mutex);
  return line_->rings;
}

void Doorbell::wait(std::uint64_t seen, std::optional<std::chrono::nanoseconds> timeout) const {
  std::unique_lock lock(line_->mutex);
  if (line_->rings != seen) return;
  line_->sleeping_at = seen;
  line_->idle_changed.notify_all();
  const auto changed = [&] { return line_->rings != seen; };
  if (timeout) {
    // A spurious return is harmless; a bound keeps an absurd timeout from
    // overflowing the wait's deadline.
    line_->rung.wait_for(lock, std::min<std::chrono::nanoseconds>(*timeout, std::chrono::hours(1)),
                         changed);
  } else {
    line_->rung.wait(lock, changed);
  }
  line_->sleeping_at.reset();
}

void Doorbell::wait_idle() const {
  std::unique_lock lock(line_->mutex);
  line_->idle_changed.wait(lock, [&] { return line_->sleeping_at == line_->rings; });
}

}  // namespace zavo_sync::engine
