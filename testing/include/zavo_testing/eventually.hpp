#pragma once
// Waits (in real time, at most `patience`) until `condition` holds; for
// events that other threads or processes bring about, never for time to
// pass. Yields whether it held. The patience is a generous bound that only a
// failing test ever reaches.
#include <chrono>
#include <functional>
#include <thread>

namespace zavo_testing {

inline bool eventually(std::chrono::steady_clock::duration patience,
                       const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace zavo_testing
