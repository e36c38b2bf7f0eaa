// Where the client's background work runs: one runtime for the process, so
// that one place decides where work runs. The shell's command calls, the
// context's tasks and timers and the start-up's tasks all come here.
//
//   runtime()->spawn([] { ... });                      // short work that never waits
//   runtime()->spawn_blocking([] { ... });             // anything that can wait
//   runtime()->spawn_after(std::chrono::seconds(5), [] { ... });
//   runtime()->stop_after(std::chrono::seconds(5), stop_source);  // a bound
//
// The task pool has a few threads for work that only computes, reads memory
// or the local database: it must never wait on the network, D-Bus or the
// keychain, a dialog, a run loop, a file-provider domain call or large file
// work. All of that runs on the blocking pool, which grows a thread whenever
// every thread is busy (up to a cap in the hundreds) and retires idle ones,
// so a slow service or peer never holds up other work. Timers fire on their
// own thread whatever the pools are doing; a bound that only signals a stop
// (stop_after) is signalled from that thread and needs no free worker.
//
// The runtime is process-wide so that code which only gets an account id
// (the purge, the domain tasks, the watchers) can reach it from any thread.
// Start-up installs the program's PoolRuntime; tests install their own, one
// that records work or runs it inline. Without an installed runtime the first
// use builds a PoolRuntime on the system clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "zavo_core/blocking_pool.hpp"
#include "zavo_core/task_pool.hpp"
#include "zavo_core/time.hpp"

namespace QuiloRuzorur::context {

class TaskRuntime {
 public:
  using Work = std::function<void()>;

  virtual ~TaskRuntime() = default;

  // Queues `work` on the task pool. Work must not wait (see above).
  virtual void spawn(Work work) = 0;
  // Runs `work` on the blocking pool, at once unless the pool is at its cap.
  virtual void spawn_blocking(Work work) = 0;
  // Queues `work` on the task pool once `delay` has passed on clock().
  // Nothing holds a thread meanwhile. Keep timer work short (hand what waits
  // to the blocking pool): timers that fall due together may run one after
  // another in one piece of work.
  virtual void spawn_after(std::chrono::nanoseconds delay, Work work) = 0;
  // Requests a stop on `stop` once `delay` has passed on clock(), on time
  // however busy the pools are: no worker is needed for it. The callbacks
  // registered on the stop's tokens run on the timer's thread, so they must
  // only signal (wake a wait, cancel a transfer).
  virtual void stop_after(std::chrono::nanoseconds delay, std::stop_source stop) = 0;
  // The clock of the timers, also used for the accounts' stores and engines.
  // Lives at least as long as the runtime.
  [[nodiscard]] virtual const zavo_core::time::Clock& clock() const = 0;
  // The blocking pool itself, for a server that hands it work directly (the
  // file-provider socket); null for a runtime that has none of its own.
  [[nodiscard]] virtual std::shared_ptr<zavo_core::BlockingPool> blocking_pool() const {
    return nullptr;
  }

  // Runs `work` on the blocking pool once all work given here before it has
  // finished: one at a time, in the order given. For calls whose order
  // matters to the platform, such as the file-provider domain calls (an
  // account's domain removal and the orphan clean-up after it must not race
  // for the same domain). At most one blocking thread drains them, and only
  // while there is something to run.
  void spawn_blocking_in_order(Work work);

 private:
  struct InOrder {
    std::mutex mutex;
    std::deque<Work> queue;
    bool draining = false;
  };
  static void drain(const std::shared_ptr<InOrder>& in_order);

  std::shared_ptr<InOrder> in_order_ = std::make_shared<InOrder>();
};

// The program's runtime: a TaskPool, a BlockingPool and one timer thread
// that also signals the stops. An idle client keeps the task pool's few
// threads and the timer thread; the blocking pool's threads end after some
// idle seconds. Every method
// may be called from any thread. After shut_down (or destruction) new work is
// dropped; work already running finishes first. Shut it down or destroy it
// from outside its own threads: it joins them.
class PoolRuntime final : public TaskRuntime {
 public:
  struct Options {
    unsigned workers = 4;
    // The cap leaves the file-provider socket's ops (at most one per
    // connection, 512) and still 256 threads for everything else that waits,
    // so a flood of socket requests cannot hold up the program's own calls.
    zavo_core::BlockingPoolOptions blocking{.max_threads = 768, .name = "quilo-blocking"};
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
  void stop_after(std::chrono::nanoseconds delay, std::stop_source stop) override;
  [[nodiscard]] const zavo_core::time::Clock& clock() const override { return *clock_; }
  [[nodiscard]] std::shared_ptr<zavo_core::BlockingPool> blocking_pool() const override {
    return blocking_;
  }

  // Threads of the blocking pool now.
  [[nodiscard]] std::size_t blocking_threads() const { return blocking_->threads(); }

  // Looks at the timers again. The timer thread sleeps in real time until the
  // first timer is due; a test that moves a manual clock calls this after.
  void wake();

  // Drops pending timers and queued work and joins every thread.
  void shut_down();

 private:
  struct Timer {
    Work work;  // empty for a stop
    std::stop_source stop{std::nostopstate};
    bool slack = false;  // may run up to kSlack after its due time
  };
  struct Due {
    std::vector<Work> work;
    std::vector<std::stop_source> stops;
  };
  // Timers of a second or more may run up to a quarter second late, so that
  // periodic timers of several accounts wake the process together. No timer
  // runs before its due time.
  static constexpr std::chrono::nanoseconds kSlackFrom = std::chrono::seconds(1);
  static constexpr std::chrono::steady_clock::duration kSlack = std::chrono::milliseconds(250);

  void arm(std::chrono::nanoseconds delay, Timer timer);
  void timer_loop();
  // Signals the stops that fell due, then hands the timers' work to the task pool.
  void dispatch(Due due);
  // When the timer thread next needs to look; timers_ must not be empty.
  [[nodiscard]] std::chrono::steady_clock::time_point wake_time() const;

  const zavo_core::time::Clock* clock_;
  zavo_core::TaskPool tasks_;
  std::shared_ptr<zavo_core::BlockingPool> blocking_;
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
