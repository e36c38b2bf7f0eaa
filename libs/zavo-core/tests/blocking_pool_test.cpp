#include "zavo_core/blocking_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include "arrivals.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zavo_core {
namespace {

using testing::Arrivals;
using namespace std::chrono_literals;

// Waits, with a bound no loaded machine reaches, for a condition that the
// pool's threads make true on their own time.
bool eventually(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A door the work waits at until the test opens it.
class Gate {
 public:
  void wait() { opened_.wait(); }
  void open() { open_.set_value(); }

 private:
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
};

TEST(BlockingPoolTest, WaitingWorkRunsAllAtOnceUpToTheCapThenQueues) {
  Gate gate;
  Arrivals started;
  Arrivals finished;
  BlockingPool pool({.max_threads = 8, .idle_timeout = 1h, .name = "test-blocking-pool"});
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(pool.spawn([&] {
      started.arrive();
      gate.wait();
      finished.arrive();
    }));
  }
  ASSERT_TRUE(started.wait_for(8));
  EXPECT_EQ(pool.threads(), 8u);
  EXPECT_EQ(pool.busy(), 8u);
  EXPECT_EQ(pool.queued(), 4u);
  EXPECT_EQ(started.count(), 8);

  gate.open();
  ASSERT_TRUE(finished.wait_for(12));
  ASSERT_TRUE(eventually([&] { return pool.busy() == 0; }));
  EXPECT_EQ(pool.queued(), 0u);

  // Idle threads take new work before any new thread starts.
  Gate second;
  Arrivals again;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pool.spawn([&] {
      again.arrive();
      second.wait();
    }));
  }
  ASSERT_TRUE(again.wait_for(8));
  EXPECT_EQ(pool.threads(), 8u);
  second.open();
  pool.shut_down();
}

TEST(BlockingPoolTest, IdleThreadsRetireAndTheNameIsCutToWhatTheSystemKeeps) {
  Gate gate;
  Arrivals started;
  std::mutex names_mutex;
  std::vector<std::string> names;
  BlockingPool pool({.max_threads = 256, .idle_timeout = 20ms, .name = "a-very-long-pool-name"});
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.spawn([&] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lock(names_mutex);
        names.emplace_back(name);
      }
      started.arrive();
      gate.wait();
    }));
  }
  ASSERT_TRUE(started.wait_for(6));
  EXPECT_EQ(pool.threads(), 6u);
  gate.open();
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  for (const auto& name : names) EXPECT_EQ(name, "a-very-long-poo");

  // A pool whose threads have all retired starts a new one for new work.
  Arrivals later;
  ASSERT_TRUE(pool.spawn([&] { later.arrive(); }));
  EXPECT_TRUE(later.wait_for(1));
}

// Calls handed to idle threads while others retire, finish or start must
// never be lost: every piece of work runs.
TEST(BlockingPoolTest, WorkSpawnedFromManyThreadsWhileThreadsRetireAllRuns) {
  Arrivals done;
  std::vector<std::thread> spawners;
  BlockingPool pool({.max_threads = 16, .idle_timeout = 1ms});
  for (int t = 0; t < 4; ++t) {
    spawners.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        pool.spawn([&] {
          done.arrive();
          pool.spawn([&] { done.arrive(); });
        });
        if (i % 50 == 0) std::this_thread::sleep_for(2ms);  // let some threads retire
      }
    });
  }
  for (auto& spawner : spawners) spawner.join();
  EXPECT_TRUE(done.wait_for(4 * 300 * 2));
  EXPECT_LE(pool.threads(), 16u);
}

TEST(BlockingPoolTest, ShutDownJoinsIdleAndRetiredThreads) {
  for (int i = 0; i < 20; ++i) {
    Arrivals done;
    BlockingPool pool({.max_threads = 4, .idle_timeout = std::chrono::milliseconds(i % 3)});
    for (int j = 0; j < 4; ++j) pool.spawn([&] { done.arrive(); });
    ASSERT_TRUE(done.wait_for(4));
  }
}

}  // namespace
}  // namespace zavo_core
