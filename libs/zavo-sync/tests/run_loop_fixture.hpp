// An engine whose run loop runs on its own thread, driven through its
// commands, its local-change channel and the manual clock. Time never passes
// for real: a test advances the clock, rings the loop's doorbell and waits
// until the loop has nothing left to do.
#pragma once

#include <thread>

#include "engine_fixture.hpp"

namespace zavo_sync::engine::testing {

using namespace std::chrono_literals;

class RunLoopTest : public EngineTest {
 protected:
  ~RunLoopTest() override { stop(); }

  void start(std::uint64_t interval_secs = 60) {
    engine().update_settings([&](EngineSettings& s) { s.poll_interval_secs = interval_secs; });
    auto [sender, receiver] = local_change_channel();
    local_changes_.emplace(std::move(sender));
    loop_ = std::thread([this, changes = std::move(receiver)]() mutable {
      engine().run(std::move(*commands_), std::move(changes), bell_);
    });
    bell_.wait_idle();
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

  Doorbell bell_;
  std::optional<LocalChangeSender> local_changes_;
  std::thread loop_;
};

}  // namespace zavo_sync::engine::testing
