// The program's PoolRuntime with real threads and a manual clock, and the
// process-wide slot that holds the runtime.
#include "quilo_ruzorur/task_runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace QuiloRuzorur::context {
namespace {

using std::chrono::seconds;
constexpr auto kGenerous = std::chrono::seconds(30);

// A gate that work can wait at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(PoolRuntimeTest, WorkOnTheTaskPoolRunsWhileEveryBlockingThreadWaits) {
  zavo_core::time::ManualClock clock;
  PoolRuntime runtime({.workers = 2, .clock = &clock});
  Gate gate;
  std::promise<void> blocked_a, blocked_b;
  runtime.spawn_blocking([&] {
    blocked_a.set_value();
    gate.wait();
  });
  runtime.spawn_blocking([&] {
    blocked_b.set_value();
    gate.wait();
  });
  ASSERT_EQ(blocked_a.get_future().wait_for(kGenerous), std::future_status::ready);
  ASSERT_EQ(blocked_b.get_future().wait_for(kGenerous), std::future_status::ready);

  std::promise<void> ran;
  runtime.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kGenerous), std::future_status::ready);

  gate.open();
  runtime.shut_down();
}

// Twice as many waiting calls as the old fixed pool had threads all run at
// once, and short work still runs beside them.
TEST(PoolRuntimeTest, EveryWaitingCallRunsAtOnceAndTaskWorkRunsBeside) {
  zavo_core::time::ManualClock clock;
  PoolRuntime runtime({.workers = 1, .clock = &clock});
  Gate gate;
  constexpr int kWaiting = 16;
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  for (int i = 0; i < kWaiting; ++i) {
    runtime.spawn_blocking([&] {
      {
        std::lock_guard lock(mutex);
        ++waiting;
      }
      changed.notify_all();
      gate.wait();
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kGenerous, [&] { return waiting == kWaiting; }));
  }
  EXPECT_EQ(runtime.blocking_threads(), static_cast<std::size_t>(kWaiting));
  std::promise<void> ran;
  runtime.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kGenerous), std::future_status::ready);
  gate.open();
  runtime.shut_down();
}

// A bound is signalled from the timer thread: it fires even while every task
// worker is held (here by work that breaks the rule and waits).
TEST(PoolRuntimeTest, AStopBoundFiresWhileEveryTaskWorkerIsHeld) {
  zavo_core::time::ManualClock clock;
  PoolRuntime runtime({.workers = 2, .clock = &clock});
  Gate gate;
  std::promise<void> held_a, held_b;
  runtime.spawn([&] {
    held_a.set_value();
    gate.wait();
  });
  runtime.spawn([&] {
    held_b.set_value();
    gate.wait();
  });
  ASSERT_EQ(held_a.get_future().wait_for(kGenerous), std::future_status::ready);
  ASSERT_EQ(held_b.get_future().wait_for(kGenerous), std::future_status::ready);

  std::stop_source bound;
  std::promise<void> stopped;
  const std::stop_callback on_stop(bound.get_token(), [&] { stopped.set_value(); });
  runtime.stop_after(seconds(5), bound);
  clock.advance(seconds(4));
  runtime.wake();
  // Once a stop due now is signalled, the timer thread has looked at +4 s.
  std::stop_source marker;
  std::promise<void> looked;
  const std::stop_callback on_look(marker.get_token(), [&] { looked.set_value(); });
  runtime.stop_after(seconds(0), marker);
  ASSERT_EQ(looked.get_future().wait_for(kGenerous), std::future_status::ready);
  EXPECT_FALSE(bound.stop_requested());

  clock.advance(seconds(1));
  runtime.wake();
  EXPECT_EQ(stopped.get_future().wait_for(kGenerous), std::future_status::ready);
  gate.open();
  runtime.shut_down();
}

TEST(PoolRuntimeTest, TimersFireInDueOrderOnceTheClockReachesThem) {
  zavo_core::time::ManualClock clock;
  PoolRuntime runtime({.workers = 1, .clock = &clock});
  std::mutex mutex;
  std::vector<int> fired;
  auto record = [&](int n) {
    std::lock_guard lock(mutex);
    fired.push_back(n);
  };
  runtime.spawn_after(seconds(5), [&] { record(5); });
  runtime.spawn_after(seconds(3), [&] { record(3); });

  // A timer due now goes through the same queue; once it has run, the timer
  // thread has looked at the clock at +2 s and found nothing else due.
  clock.advance(seconds(2));
  std::promise<void> marker;
  runtime.spawn_after(seconds(0), [&] { marker.set_value(); });
  ASSERT_EQ(marker.get_future().wait_for(kGenerous), std::future_status::ready);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(fired.empty());
  }

  std::promise<void> last;
  runtime.spawn_after(seconds(3), [&] { last.set_value(); });  // due at +5 s, after the 5
  clock.advance(seconds(3));
  runtime.wake();
  ASSERT_EQ(last.get_future().wait_for(kGenerous), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_EQ(fired, (std::vector<int>{3, 5}));
}

TEST(PoolRuntimeTest, ShutDownDropsPendingTimersAndRefusesNewWork) {
  zavo_core::time::ManualClock clock;
  PoolRuntime runtime({.workers = 1, .clock = &clock});
  auto held = std::make_shared<int>(0);
  runtime.spawn_after(seconds(5), [held] {});
  EXPECT_EQ(held.use_count(), 2);

  runtime.shut_down();
  EXPECT_EQ(held.use_count(), 1);
  runtime.spawn([held] {});
  runtime.spawn_blocking([held] {});
  runtime.spawn_after(seconds(0), [held] {});
  EXPECT_EQ(held.use_count(), 1);
}

// Records the blocking work handed to it and runs it when the test says.
class HeldBlockingRuntime final : public TaskRuntime {
 public:
  void spawn(Work work) override { work(); }
  void spawn_blocking(Work work) override { held.push_back(std::move(work)); }
  void spawn_after(std::chrono::nanoseconds, Work) override {}
  void stop_after(std::chrono::nanoseconds, std::stop_source) override {}
  [[nodiscard]] const zavo_core::time::Clock& clock() const override {
    return zavo_core::time::system_clock();
  }
  std::vector<Work> held;
};

TEST(InOrderWorkTest, RunsOneAtATimeInTheOrderGivenOnOneBlockingThreadAtATime) {
  HeldBlockingRuntime runtime;
  std::vector<int> ran;
  runtime.spawn_blocking_in_order([&] { ran.push_back(1); });
  runtime.spawn_blocking_in_order([&] {
    ran.push_back(2);
    // Work given while the queue drains joins the same drain, after the rest.
    runtime.spawn_blocking_in_order([&] { ran.push_back(4); });
  });
  runtime.spawn_blocking_in_order([&] { ran.push_back(3); });
  ASSERT_EQ(runtime.held.size(), 1u) << "one drain for all three";
  runtime.held.front()();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(runtime.held.size(), 1u);

  // Once drained, the next piece of work starts a drain of its own.
  runtime.spawn_blocking_in_order([&] { ran.push_back(5); });
  ASSERT_EQ(runtime.held.size(), 2u);
  runtime.held.back()();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(InOrderWorkTest, LaterWorkWaitsForEarlierWorkThatWaitsOnThePlatform) {
  PoolRuntime runtime({.workers = 1});
  Gate gate;
  std::mutex mutex;
  std::vector<std::string> steps;
  const auto step = [&](std::string what) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(what));
  };
  std::promise<void> done;
  runtime.spawn_blocking_in_order([&] {
    step("first starts");
    gate.wait();
    step("first ends");
  });
  runtime.spawn_blocking_in_order([&] {
    step("second");
    done.set_value();
  });
  // Plain blocking work still runs at once beside the held call.
  std::promise<void> beside;
  runtime.spawn_blocking([&] { beside.set_value(); });
  ASSERT_EQ(beside.get_future().wait_for(kGenerous), std::future_status::ready);
  gate.open();
  ASSERT_EQ(done.get_future().wait_for(kGenerous), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_EQ(steps, (std::vector<std::string>{"first starts", "first ends", "second"}));
}

TEST(RuntimeSlotTest, HoldsTheInstalledRuntimeAndFallsBackToAPoolRuntime) {
  zavo_core::time::ManualClock clock;
  auto installed =
      std::make_shared<PoolRuntime>(PoolRuntime::Options{.workers = 1, .clock = &clock});
  install_runtime(installed);
  EXPECT_EQ(runtime(), installed);
  EXPECT_EQ(&runtime()->clock(), &clock);

  install_runtime(nullptr);
  auto fallback = runtime();
  ASSERT_NE(fallback, nullptr);
  EXPECT_NE(fallback, installed);
  EXPECT_EQ(&fallback->clock(), &zavo_core::time::system_clock());
  std::promise<void> ran;
  fallback->spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kGenerous), std::future_status::ready);
  installed->shut_down();
}

}  // namespace
}  // namespace QuiloRuzorur::context
