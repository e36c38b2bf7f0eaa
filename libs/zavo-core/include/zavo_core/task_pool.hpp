// A fixed set of worker threads that run queued work in order of arrival.
// `shut_down` drops work that has not started and joins the workers; work
// that is running finishes first.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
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

 private:
  void work_loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zavo_core
