// A pool for work that waits: network calls, D-Bus and keychain calls,
// dialogs, run loops, large file work. It grows on demand so one slow call
// never holds up another, and shrinks again when the waiting is over.
//
// `spawn` hands the work to an idle thread, or starts a new thread when every
// thread is busy and fewer than `max_threads` exist. Beyond the cap, work
// queues in order of arrival and runs as threads come free. A thread that has
// had nothing to do for `idle_timeout` ends, so an idle client keeps no
// threads here at all; an idle thread sleeps without waking until then.
//
// The cap (256 by default) is a guard against a flood, not a budget: the work
// that waits here is bounded elsewhere (accounts, open windows, the socket's
// capped connections), and normal use keeps a handful of threads. A few
// hundred threads cost little (their stacks are reserved, not touched) and
// stay far below the process and descriptor limits, while thousands would
// turn a stalled service into memory pressure and scheduler load; past the
// cap, waiting in line is the better failure.
//
// All members are thread-safe. `shut_down` drops work that has not started
// and joins the threads, waiting for running work to finish; it must not be
// called from work running on this pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zavo_core {

struct BlockingPoolOptions {
  std::size_t max_threads = 256;
  std::chrono::milliseconds idle_timeout{10000};
  // Thread name, cut to the 15 characters the system keeps.
  std::string name = "blocking";
};

class BlockingPool {
 public:
  explicit BlockingPool(BlockingPoolOptions options = {});
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False when the pool has shut down; `work` is then dropped.
  bool spawn(std::function<void()> work);
  void shut_down();

  // Threads alive now, threads running work, and work waiting for a thread.
  [[nodiscard]] std::size_t threads() const;
  [[nodiscard]] std::size_t busy() const;
  [[nodiscard]] std::size_t queued() const;

 private:
  using ThreadList = std::list<std::thread>;

  void start_thread();
  void work_loop(ThreadList::iterator self);
  void retire(std::unique_lock<std::mutex>& lock, ThreadList::iterator self);

  const BlockingPoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  ThreadList threads_;
  // The last thread that ended on its own; the next one to end joins it, so
  // at most one finished thread is left unjoined.
  std::optional<std::thread> retired_;
  std::size_t busy_ = 0;
  std::size_t idle_ = 0;   // waiting for work and not yet called
  std::size_t calls_ = 0;  // wake-ups handed out by `spawn`, not yet taken
  bool stopping_ = false;
};

}  // namespace zavo_core
