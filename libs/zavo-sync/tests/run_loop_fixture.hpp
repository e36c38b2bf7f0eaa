// An engine whose run loop runs on its own thread, driven through its
// commands, its local-change channel and the manual clock. Time never passes
// for real: a test advances the clock, rings the loop's doorbell and waits
// until the loop has nothing left to do.
#pragma once

#include <atomic>
#include <thread>

#include "engine_fixture.hpp"

namespace zavo_sync::engine::testing {

using namespace std::chrono_literals;

class RunLoopTest : public EngineTest {
 protected:
  ~RunLoopTest() override { stop(); }

  enum class Wait { UntilIdle, NoWait };

  // Starts the loop; by default waits until its start-up work is done.
  void start(std::uint64_t interval_secs = 60, Wait wait = Wait::UntilIdle) {
    engine().update_settings([&](EngineSettings& s) { s.poll_interval_secs = interval_secs; });
    auto [sender, receiver] = local_change_channel();
    local_changes_.emplace(std::move(sender));
    loop_ended_ = false;
    loop_ = std::thread([this, changes = std::move(receiver)]() mutable {
      engine().run(std::move(*commands_), std::move(changes), bell_);
      loop_ended_ = true;
    });
    if (wait == Wait::UntilIdle) bell_.wait_idle();
  }
  void stop() {
    if (!loop_.joinable()) return;
    engine().shutdown();
    loop_.join();
  }
  // Lets `by` pass and waits until the loop has handled what fell due.
  void advance(std::chrono::seconds by) {
    clock_.advance(by);
    bell_.ring();
    bell_.wait_idle();
  }
  void settle() { bell_.wait_idle(); }

  std::size_t polls() { return requests_to("/api/v2/sync/changes").size(); }

  // Whether `done` holds within `bound` of real time, looked at every few
  // milliseconds; for work that runs on real time (a transfer), where the
  // bound is generous and only a fault of the code lets it pass.
  template <class Done>
  static bool within(std::chrono::milliseconds bound, Done done) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  Doorbell bell_;
  std::atomic<bool> loop_ended_{false};
  std::optional<LocalChangeSender> local_changes_;
  std::thread loop_;
};

}  // namespace zavo_sync::engine::testing
