// Waiting on another thread for an answer the main thread gives (a dialog's),
// while the shell may end with the question still open.
#pragma once

#include <chrono>
#include <future>
#include <optional>

#include "quilo_shell/main_thread.hpp"

namespace QuiloRuzorur::shell::detail {

// The answer `future` brings; nothing when the run loop ends first (looked
// at now and then: a dialog's widget may never be destroyed then) or when
// the promise is broken (the dialog was destroyed unanswered).
template <class T>
std::optional<T> wait_while_shell_runs(std::future<T>& future) {
  try {
    while (future.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) {
      if (!run_on_main([] {})) return std::nullopt;
    }
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace QuiloRuzorur::shell::detail
