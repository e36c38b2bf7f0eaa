// Getting work onto the GTK main thread.
//
// Every change to a window or web view happens on the main thread, the thread
// that built the application (`AppBuilder::build`). Worker threads hand work
// over with `run_on_main` (fire and forget) or `run_on_main_wait` (blocks until
// the main thread has run it and passes its result back). Both run the work
// inline when they are called on the main thread itself, so code that may run
// on either thread never deadlocks on itself.
//
// Work that is still queued when the run loop ends is dropped without running;
// `run_on_main_wait` then fails instead of blocking forever. The main thread
// must never wait for a worker that is itself waiting in `run_on_main_wait`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "zavo_core/result.hpp"

namespace QuiloRuzorur::shell {

// True on the thread that built the application.
[[nodiscard]] bool is_main_thread();

// Runs `work` on the main thread: inline when called there, otherwise queued
// behind earlier work. Returns false when the shell has stopped and `work`
// was dropped.
bool run_on_main(std::function<void()> work);

namespace detail {
[[nodiscard]] zavo_core::ErrorChain shell_stopped_error();
// How often a run loop has stopped in this process; a waiter whose shell
// stopped meanwhile gives up even if its work was not dropped visibly.
[[nodiscard]] std::uint64_t main_queue_stops();
}  // namespace detail

// Runs `work` on the main thread and waits for its result. Fails only when the
// shell stops before `work` has run.
template <class F>
[[nodiscard]] auto run_on_main_wait(F&& work) -> zavo_core::Result<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if (is_main_thread()) {
    if constexpr (std::is_void_v<R>) {
      work();
      return {};
    } else {
      return work();
    }
  }
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> future = promise->get_future();
  const std::uint64_t stops_before = detail::main_queue_stops();
  const bool queued = run_on_main([promise, fn = std::forward<F>(work)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      promise->set_value();
    } else {
      promise->set_value(fn());
    }
  });
  if (!queued) return zavo_core::fail(detail::shell_stopped_error());
  while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (detail::main_queue_stops() != stops_before) {
      return zavo_core::fail(detail::shell_stopped_error());
    }
  }
  try {
    if constexpr (std::is_void_v<R>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (const std::future_error&) {
    // The queued work was dropped unrun when the run loop ended.
    return zavo_core::fail(detail::shell_stopped_error());
  }
}

}  // namespace QuiloRuzorur::shell
