// A TaskRuntime for tests: it records work instead of running it, and runs
// it on the test's thread when told to. Timers are due on the test's manual
// clock, so a test moves time by advancing the clock, then fires them.
//
//   zavo_core::time::ManualClock clock;
//   auto runtime = std::make_shared<RecordingRuntime>(clock);
//   install_runtime(runtime);
//   start_watcher("primary");
//   clock.advance(std::chrono::seconds(5));
//   runtime->fire_due_timers();              // runs the check and what it queues
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <utility>

#include "quilo_ruzorur/task_runtime.hpp"
#include "zavo_core/time.hpp"

namespace QuiloRuzorur::context::testing {

class RecordingRuntime final : public TaskRuntime {
 public:
  explicit RecordingRuntime(const zavo_core::time::Clock& clock) : clock_(clock) {}

  void spawn(Work work) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(work));
    ++spawned_;
  }
  void spawn_blocking(Work work) override {
    std::lock_guard lock(mutex_);
    blocking_.push_back(std::move(work));
    ++spawned_blocking_;
  }
  void spawn_after(std::chrono::nanoseconds delay, Work work) override {
    std::lock_guard lock(mutex_);
    timers_.emplace(clock_.steady_now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay),
                    std::move(work));
  }
  // Recorded as a timer that signals the stop when fired.
  void stop_after(std::chrono::nanoseconds delay, std::stop_source stop) override {
    spawn_after(delay, [stop]() mutable { stop.request_stop(); });
  }
  [[nodiscard]] const zavo_core::time::Clock& clock() const override { return clock_; }

  // Runs queued work of both pools, and the work that it queues, until none
  // is left. Timers stay until they are due.
  void run_queued() {
    for (;;) {
      Work work;
      {
        std::lock_guard lock(mutex_);
        if (!tasks_.empty()) {
          work = std::move(tasks_.front());
          tasks_.pop_front();
        } else if (!blocking_.empty()) {
          work = std::move(blocking_.front());
          blocking_.pop_front();
        } else {
          return;
        }
      }
      work();
    }
  }

  // Runs every timer that is due on the clock now, each followed by the
  // queued work, in the order of their due times.
  void fire_due_timers() {
    for (;;) {
      Work work;
      {
        std::lock_guard lock(mutex_);
        const auto first = timers_.begin();
        if (first == timers_.end() || first->first > clock_.steady_now()) break;
        work = std::move(first->second);
        timers_.erase(first);
      }
      work();
      run_queued();
    }
    run_queued();
  }

  // Advances the clock by `step` at a time until `total` has passed, firing
  // the due timers after each step.
  void advance(zavo_core::time::ManualClock& clock, std::chrono::nanoseconds total,
               std::chrono::nanoseconds step) {
    for (std::chrono::nanoseconds done{0}; done < total; done += step) {
      clock.advance(step);
      fire_due_timers();
    }
  }

  [[nodiscard]] std::size_t pending_timers() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
  }
  // How much work each pool was given so far.
  [[nodiscard]] std::size_t spawned() const {
    std::lock_guard lock(mutex_);
    return spawned_;
  }
  [[nodiscard]] std::size_t spawned_blocking() const {
    std::lock_guard lock(mutex_);
    return spawned_blocking_;
  }

 private:
  const zavo_core::time::Clock& clock_;
  mutable std::mutex mutex_;
  std::deque<Work> tasks_;
  std::deque<Work> blocking_;
  std::multimap<std::chrono::steady_clock::time_point, Work> timers_;
  std::size_t spawned_ = 0;
  std::size_t spawned_blocking_ = 0;
};

}  // namespace QuiloRuzorur::context::testing
