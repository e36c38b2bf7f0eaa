// Where the client's background work runs: a task pool for ordinary work, a
// separate blocking pool for calls that wait on the platform (up to 30 s for
// a file-provider domain call), and timers on an injectable clock.
//
//   runtime()->spawn([] { ... });                      // task pool
//   runtime()->spawn_blocking([] { ... });             // platform calls
//   runtime()->spawn_after(std::chrono::seconds(5), [] { ... });
//
// The runtime is process-wide so that code which only gets an account id
// (the purge, the domain tasks, the watchers) can reach it from any thread.
// Start-up installs the program's PoolRuntime; tests install their own, one
// that records work or runs it inline. Without an installed runtime the first
// use builds a PoolRuntime on the system clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zavo_core/task_pool.hpp"
#include "zavo_core/time.hpp"

namespace QuiloRuzorur::context {

class TaskRuntime {
 public:
  using Work = std::function<void()>;

  virtual ~TaskRuntime() = default;

  // Queues `work` on the task pool. Work must not wait on the platform.
  virtual void spawn(Work work) = 0;
  // Queues `work` on the blocking pool, which exists for calls that wait.
  virtual void spawn_blocking(Work work) = 0;
  // Queues `work` on the task pool once `delay` has passed on clock().
  // Nothing holds a thread meanwhile. Keep timer work short (hand what waits
  // to the blocking pool): timers that fall due together may run one after
  // another in one piece of work.
  virtual void spawn_after(std::chrono::nanoseconds delay, Work work) = 0;
  // The clock of the timers, also used for the accounts' stores and engines.
  // Lives at least as long as the runtime.
  [[nodiscard]] virtual const zavo_core::time::Clock& clock() const = 0;
};

// The program's runtime: two TaskPools and one timer thread. Every method
// may be called from any thread. After shut_down (or destruction) new work is
// dropped; work already running finishes first. Shut it down or destroy it
// from outside its own threads: it joins them.
class PoolRuntime final : public TaskRuntime {
 public:
  struct Options {
    unsigned workers = 4;
    unsigned blocking_threads = 8;
    // Must outlive the runtime.
    const zavo_core::time::Clock* clock = &zavo_core::time::system_clock();
  };

  PoolRuntime();
  explicit PoolRuntime(Options options);
  ~PoolRuntime() override;
  PoolRuntime(const PoolRuntime&) = delete;
  PoolRuntime& operator=(const PoolRuntime&) = delete;

  void spawn(Work work) override;
  void spawn_blocking(Work work) override;
  void spawn_after(std::chrono::nanoseconds delay, Work work) override;
  [[nodiscard]] const zavo_core::time::Clock& clock() const override { return *clock_; }

  // Looks at the timers again. The timer thread sleeps in real time until the
  // first timer is due; a test that moves a manual clock calls this after.
  void wake();

  // Drops pending timers and queued work and joins every thread.
  void shut_down();

 private:
  struct Timer {
    Work work;
    bool slack = false;  // may run up to kSlack after its due time
  };
  // Timers of a second or more may run up to a quarter second late, so that
  // periodic timers of several accounts wake the process together. No timer
  // runs before its due time.
  static constexpr std::chrono::nanoseconds kSlackFrom = std::chrono::seconds(1);
  static constexpr std::chrono::steady_clock::duration kSlack = std::chrono::milliseconds(250);

  void timer_loop();
  // Hands timers that fell due to the task pool.
  void dispatch(std::vector<Work> due);
  // When the timer thread next needs to look; timers_ must not be empty.
  [[nodiscard]] std::chrono::steady_clock::time_point wake_time() const;

  const zavo_core::time::Clock* clock_;
  zavo_core::TaskPool tasks_;
  zavo_core::TaskPool blocking_;
  std::mutex timer_mutex_;
  std::condition_variable timer_wake_;
  std::multimap<std::chrono::steady_clock::time_point, Timer> timers_;
  // When the timer thread looks at timers_ next: min() while it is awake
  // (it looks before it sleeps), max() while it waits for a first timer.
  std::chrono::steady_clock::time_point next_look_ = std::chrono::steady_clock::time_point::min();
  bool stopping_ = false;
  std::thread timer_thread_;
};

// Makes `runtime` the process's runtime; null goes back to a default one
// built on first use. Work already handed to the previous runtime stays there.
void install_runtime(std::shared_ptr<TaskRuntime> runtime);

// The process's runtime. Never null.
[[nodiscard]] std::shared_ptr<TaskRuntime> runtime();

}  // namespace QuiloRuzorur::context
