#include "zavo_core/blocking_pool.hpp"

#include <pthread.h>

#include <system_error>
#include <utility>
#include <vector>

namespace zavo_core {

namespace {

constexpr std::size_t kThreadNameLength = 15;

// A pool without threads would hold its work for ever.
BlockingPoolOptions with_a_thread(BlockingPoolOptions options) {
  if (options.max_threads == 0) options.max_threads = 1;
  return options;
}

}  // namespace

BlockingPool::BlockingPool(BlockingPoolOptions options)
    : options_(with_a_thread(std::move(options))) {}

BlockingPool::~BlockingPool() { shut_down(); }

bool BlockingPool::spawn(std::function<void()> work) {
  bool call_idle = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(work));
    if (idle_ > 0) {
      --idle_;
      ++calls_;
      call_idle = true;
    } else if (threads_.size() < options_.max_threads) {
      start_thread();
    }
  }
  if (call_idle) wake_.notify_one();
  return true;
}

// Called with the lock held, so the new thread cannot look at its own entry
// before it is filled in.
void BlockingPool::start_thread() {
  threads_.emplace_back();
  const auto self = std::prev(threads_.end());
  try {
    *self = std::thread([this, self] { work_loop(self); });
  } catch (const std::system_error&) {
    // Out of threads: the work stays queued for a thread that comes free.
    threads_.erase(self);
  }
}

void BlockingPool::shut_down() {
  std::deque<std::function<void()>> dropped;
  ThreadList joining;
  std::optional<std::thread> retired;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    joining.splice(joining.end(), threads_);
    retired.swap(retired_);
  }
  wake_.notify_all();
  dropped.clear();  // outside the lock: dropping work may run destructors that spawn
  for (auto& thread : joining) {
    if (thread.joinable()) thread.join();
  }
  if (retired && retired->joinable()) retired->join();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void BlockingPool::work_loop(ThreadList::iterator self) {
  pthread_setname_np(pthread_self(), options_.name.substr(0, kThreadNameLength).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (!queue_.empty()) {
      auto work = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      work();
      work = nullptr;  // its captures are released outside the lock too
      lock.lock();
      --busy_;
      continue;
    }
    ++idle_;
    wake_.wait_for(lock, options_.idle_timeout, [&] { return calls_ > 0 || stopping_; });
    if (calls_ > 0) {
      // `spawn` already took this thread off the idle count. Any waiting
      // thread may answer a call; the counts stay right either way.
      --calls_;
      continue;
    }
    --idle_;
    if (stopping_) return;
    retire(lock, self);
    return;
  }
}

// Ends the calling thread's membership: its handle moves to `retired_` for
// the next thread that ends (or `shut_down`) to join, and it joins the one
// that ended before it.
void BlockingPool::retire(std::unique_lock<std::mutex>& lock, ThreadList::iterator self) {
  std::thread me = std::move(*self);
  threads_.erase(self);
  std::optional<std::thread> previous = std::exchange(retired_, std::move(me));
  lock.unlock();
  if (previous && previous->joinable()) previous->join();
}

}  // namespace zavo_core
