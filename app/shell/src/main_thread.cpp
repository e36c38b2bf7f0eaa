#include "quilo_shell/main_thread.hpp"

#include <glib.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "main_queue.hpp"

namespace QuiloRuzorur::shell {
namespace {

// Work queued for the main thread. One idle source drains it; it is added
// when the queue turns non-empty, so a burst of calls costs one wake-up.
struct MainQueue {
  std::mutex mutex;
  std::thread::id main_thread;
  bool has_main_thread = false;
  bool accepting = true;
  bool drain_scheduled = false;
  std::uint64_t stops = 0;
  std::deque<std::function<void()>> work;
};

MainQueue& queue() {
  static MainQueue instance;
  return instance;
}

gboolean drain(gpointer) {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue().mutex);
    batch.swap(queue().work);
    queue().drain_scheduled = false;
  }
  for (auto& work : batch) work();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool is_main_thread() {
  std::lock_guard lock(queue().mutex);
  return queue().has_main_thread && queue().main_thread == std::this_thread::get_id();
}

bool run_on_main(std::function<void()> work) {
  if (is_main_thread()) {
    work();
    return true;
  }
  {
    std::lock_guard lock(queue().mutex);
    if (!queue().accepting) return false;
    queue().work.push_back(std::move(work));
    if (queue().drain_scheduled) return true;
    queue().drain_scheduled = true;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  return true;
}

namespace detail {

zavo_core::ErrorChain shell_stopped_error() {
  return zavo_core::error::Error::other("the window shell is no longer running");
}

std::uint64_t main_queue_stops() {
  std::lock_guard lock(queue().mutex);
  return queue().stops;
}

void claim_main_thread() {
  std::lock_guard lock(queue().mutex);
  queue().main_thread = std::this_thread::get_id();
  queue().has_main_thread = true;
  queue().accepting = true;
}

void stop_main_queue() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue().mutex);
    queue().accepting = false;
    ++queue().stops;
    dropped.swap(queue().work);
  }
  // Destroying the work outside the lock breaks the promises of waiting
  // callers, which then fail instead of blocking.
  dropped.clear();
}

}  // namespace detail
}  // namespace QuiloRuzorur::shell
