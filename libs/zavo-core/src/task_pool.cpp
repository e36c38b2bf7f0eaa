#include "zavo_core/task_pool.hpp"

#include <algorithm>
#include <utility>

namespace zavo_core {

TaskPool::TaskPool(unsigned threads) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  idle_.reserve(threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& worker : workers_) {
    threads_.emplace_back([this, self = worker.get()] { work_loop(*self); });
  }
}

TaskPool::~TaskPool() { shut_down(); }

bool TaskPool::spawn(std::function<void()> work) {
  Worker* called = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(work));
    if (!idle_.empty()) {
      called = idle_.back();
      idle_.pop_back();
      called->called = true;
    }
  }
  // Workers live until shut_down has joined them, so the pointer stays valid
  // after the lock is released; a worker that has moved on meanwhile takes
  // this as a spurious wake-up.
  if (called != nullptr) called->wake.notify_one();
  return true;
}

std::size_t TaskPool::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void TaskPool::shut_down() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    dropped.swap(queue_);
  }
  for (auto& worker : workers_) worker->wake.notify_one();
  dropped.clear();  // outside the lock: dropping work may run destructors that spawn
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void TaskPool::work_loop(Worker& self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (!queue_.empty()) {
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // its captures are released outside the lock too
      lock.lock();
      continue;
    }
    self.called = false;
    idle_.push_back(&self);
    self.wake.wait(lock, [&] { return self.called || stopping_; });
    if (!self.called) {
      // Woken to stop: leave the idle stack tidy for the workers still in it.
      idle_.erase(std::remove(idle_.begin(), idle_.end(), &self), idle_.end());
    }
  }
}

}  // namespace zavo_core
