// The run loop's wake-up line. The loop blocks on one doorbell between
// steps; whatever may have made work ready rings it: a command sent, a local
// change sent, a channel closed, a test that advanced a manual clock. A ring
// is never lost: the loop notes the ring count before it looks for work and
// sleeps only while the count is unchanged.
//
//   const auto seen = bell.rings();
//   if (!work_ready()) bell.wait(seen, time_to_deadline);
//
// Doorbell is a handle; copies share one line. Safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace zavo_sync::engine {

class Doorbell {
 public:
  Doorbell();

  void ring() const;

  // How often the bell has rung so far.
  [[nodiscard]] std::uint64_t rings() const;

  // Sleeps until the ring count differs from `seen` or `timeout` (real time)
  // has passed; without a timeout only a ring wakes it. While it sleeps the
  // sleeper counts as idle.
  void wait(std::uint64_t seen, std::optional<std::chrono::nanoseconds> timeout) const;

  // Blocks until a sleeper waits in `wait` having seen every ring so far:
  // the loop has handled everything that rang and found nothing more to do.
  // For tests that drive the loop step by step.
  void wait_idle() const;

 private:
  struct Line;
  std::shared_ptr<Line> line_;
};

}  // namespace zavo_sync::engine
