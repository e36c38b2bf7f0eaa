#include "quilo_ruzorur/task_runtime.hpp"

#include <utility>

#include "process_slot.hpp"

namespace QuiloRuzorur::context {

PoolRuntime::PoolRuntime() : PoolRuntime(Options{}) {}

PoolRuntime::PoolRuntime(Options options)
    : clock_(options.clock),
      tasks_(options.workers),
      blocking_(options.blocking_threads),
      timer_thread_([this] { timer_loop(); }) {}

PoolRuntime::~PoolRuntime() { shut_down(); }

void PoolRuntime::spawn(Work work) { tasks_.spawn(std::move(work)); }

void PoolRuntime::spawn_blocking(Work work) { blocking_.spawn(std::move(work)); }

void PoolRuntime::spawn_after(std::chrono::nanoseconds delay, Work work) {
  const auto due =
      clock_->steady_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
  {
    std::lock_guard lock(timer_mutex_);
    if (stopping_) return;
    timers_.emplace(due, std::move(work));
  }
  timer_wake_.notify_all();
}

void PoolRuntime::wake() {
  // Taking the mutex orders this call after the timer thread's last look, so
  // the notification cannot fall between its look and its sleep.
  { std::lock_guard lock(timer_mutex_); }
  timer_wake_.notify_all();
}

void PoolRuntime::shut_down() {
  std::multimap<std::chrono::steady_clock::time_point, Work> dropped;
  {
    std::lock_guard lock(timer_mutex_);
    stopping_ = true;
    dropped.swap(timers_);
  }
  timer_wake_.notify_all();
  if (timer_thread_.joinable()) timer_thread_.join();
  dropped.clear();  // outside the lock: dropping work may run destructors that spawn
  tasks_.shut_down();
  blocking_.shut_down();
}

void PoolRuntime::timer_loop() {
  std::unique_lock lock(timer_mutex_);
  while (!stopping_) {
    if (timers_.empty()) {
      timer_wake_.wait(lock);
      continue;
    }
    const auto now = clock_->steady_now();
    const auto first = timers_.begin();
    if (first->first > now) {
      timer_wake_.wait_for(lock, first->first - now);
      continue;
    }
    Work work = std::move(first->second);
    timers_.erase(first);
    lock.unlock();
    tasks_.spawn(std::move(work));
    lock.lock();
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
