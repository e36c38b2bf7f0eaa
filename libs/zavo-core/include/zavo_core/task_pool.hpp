// A fixed set of worker threads that run queued work in order of arrival.
// `shut_down` drops work that has not started and joins the workers; work
// that is running finishes first.
//
// New work wakes the worker that went idle last. A worker that slept only
// briefly still has its caches, and on a virtual machine its processor has
// not been handed back to the host yet; waking the one that slept longest
// (what a shared condition variable does) makes every short job pay a cold
// start, which costs more than the job itself when jobs come one at a time.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zavo_core {

class TaskPool {
 public:
  explicit TaskPool(unsigned threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False when the pool has shut down; `work` is then dropped.
  bool spawn(std::function<void()> work);
  void shut_down();
  // How much work waits for a worker.
  [[nodiscard]] std::size_t queued() const;

 private:
  struct Worker {
    std::condition_variable wake;
    bool called = false;  // taken off the idle stack by `spawn`
  };

  void work_loop(Worker& self);

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::vector<Worker*> idle_;  // the top is the worker that went idle last
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace zavo_core
