#include "quilo_ruzorur/task_runtime.hpp"

#include <iterator>
#include <utility>
#include <vector>

#include "process_slot.hpp"

namespace QuiloRuzorur::context {

namespace {

// A named value rather than a temporary: GCC 12 at -O3 takes the temporary's
// string member for uninitialised when it is destroyed.
PoolRuntime::Options default_options() {
  PoolRuntime::Options options;
  return options;
}

}  // namespace

PoolRuntime::PoolRuntime() : PoolRuntime(default_options()) {}

PoolRuntime::PoolRuntime(Options options)
    : clock_(options.clock),
      tasks_(options.workers),
      blocking_(std::make_shared<zavo_core::BlockingPool>(std::move(options.blocking))),
      timer_thread_([this] { timer_loop(); }) {}

PoolRuntime::~PoolRuntime() { shut_down(); }

void PoolRuntime::spawn(Work work) { tasks_.spawn(std::move(work)); }

void TaskRuntime::spawn_blocking_in_order(Work work) {
  {
    std::lock_guard lock(in_order_->mutex);
    in_order_->queue.push_back(std::move(work));
    if (in_order_->draining) return;
    in_order_->draining = true;
  }
  spawn_blocking([in_order = in_order_] { drain(in_order); });
}

void TaskRuntime::drain(const std::shared_ptr<InOrder>& in_order) {
  for (;;) {
    Work next;
    {
      std::lock_guard lock(in_order->mutex);
      if (in_order->queue.empty()) {
        in_order->draining = false;
        return;
      }
      next = std::move(in_order->queue.front());
      in_order->queue.pop_front();
    }
    next();
  }
}

void PoolRuntime::spawn_blocking(Work work) { blocking_->spawn(std::move(work)); }

void PoolRuntime::spawn_after(std::chrono::nanoseconds delay, Work work) {
  arm(delay, Timer{.work = std::move(work),
                   .stop = std::stop_source(std::nostopstate),
                   .slack = delay >= kSlackFrom});
}

void PoolRuntime::stop_after(std::chrono::nanoseconds delay, std::stop_source stop) {
  // A bound is kept exactly: no slack.
  arm(delay, Timer{.work = {}, .stop = std::move(stop), .slack = false});
}

void PoolRuntime::arm(std::chrono::nanoseconds delay, Timer timer) {
  const auto due =
      clock_->steady_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
  bool sooner = false;
  {
    std::lock_guard lock(timer_mutex_);
    if (stopping_) return;
    timers_.emplace(due, std::move(timer));
    // The timer thread looks at the map again before it sleeps and when it
    // wakes; only a timer due before that wake-up needs it woken now.
    sooner = due < next_look_;
  }
  if (sooner) timer_wake_.notify_all();
}

void PoolRuntime::wake() {
  // Taking the mutex orders this call after the timer thread's last look, so
  // the notification cannot fall between its look and its sleep.
  { std::lock_guard lock(timer_mutex_); }
  timer_wake_.notify_all();
}

void PoolRuntime::shut_down() {
  std::multimap<std::chrono::steady_clock::time_point, Timer> dropped;
  {
    std::lock_guard lock(timer_mutex_);
    stopping_ = true;
    dropped.swap(timers_);
  }
  timer_wake_.notify_all();
  if (timer_thread_.joinable()) timer_thread_.join();
  dropped.clear();  // outside the lock: dropping work may run destructors that spawn
  tasks_.shut_down();
  blocking_->shut_down();
}

std::chrono::steady_clock::time_point PoolRuntime::wake_time() const {
  // A timer that allows slack may wait for timers due shortly after it, so
  // that timers armed at about the same time share one wake-up. It waits no
  // further than the first timer in that span that allows none.
  const auto first = timers_.begin();
  auto until = first->first;
  if (!first->second.slack) return until;
  const auto window_end = first->first + kSlack;
  for (auto it = std::next(first); it != timers_.end() && it->first <= window_end; ++it) {
    until = it->first;
    if (!it->second.slack) break;
  }
  return until;
}

void PoolRuntime::dispatch(Due due) {
  // Right here on the timer thread: a stop must not wait for a worker that
  // the work it bounds may be holding.
  for (auto& stop : due.stops) stop.request_stop();
  if (due.work.empty()) return;
  if (due.work.size() == 1) {
    tasks_.spawn(std::move(due.work.front()));
    return;
  }
  // Timers that fall due together (the accounts' periodic checks, merged by
  // the slack) run one after another in one piece of work: one worker wakes
  // instead of one per timer. Timer work is short; what waits goes to the
  // blocking pool.
  tasks_.spawn([batch = std::move(due.work)]() mutable {
    for (auto& work : batch) work();
  });
}

void PoolRuntime::timer_loop() {
  std::unique_lock lock(timer_mutex_);
  while (!stopping_) {
    const auto now = clock_->steady_now();
    // Everything due by now goes out at once.
    Due due;
    while (!timers_.empty() && timers_.begin()->first <= now) {
      Timer& timer = timers_.begin()->second;
      if (timer.stop.stop_possible()) {
        due.stops.push_back(std::move(timer.stop));
      } else {
        due.work.push_back(std::move(timer.work));
      }
      timers_.erase(timers_.begin());
    }
    if (!due.work.empty() || !due.stops.empty()) {
      next_look_ = std::chrono::steady_clock::time_point::min();
      lock.unlock();
      dispatch(std::move(due));
      lock.lock();
      continue;
    }
    if (timers_.empty()) {
      next_look_ = std::chrono::steady_clock::time_point::max();
      timer_wake_.wait(lock);
    } else {
      next_look_ = wake_time();
      timer_wake_.wait_for(lock, next_look_ - now);
    }
    next_look_ = std::chrono::steady_clock::time_point::min();
  }
}

void install_runtime(std::shared_ptr<TaskRuntime> runtime) {
  detail::ProcessSlot<TaskRuntime>::instance().install(std::move(runtime));
}

std::shared_ptr<TaskRuntime> runtime() {
  return detail::ProcessSlot<TaskRuntime>::instance().get(
      [] { return std::make_shared<PoolRuntime>(); });
}

}  // namespace QuiloRuzorur::context
