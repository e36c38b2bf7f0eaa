#include "zavo_core/task_pool.hpp"

#include "zavo_core/blocking_pool.hpp"

#include <gtest/gtest.h>

#include "arrivals.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zavo_core {
namespace {

using testing::Arrivals;

using namespace std::chrono_literals;

// What both pools promise, checked on each with one thread.
template <class Pool>
std::unique_ptr<Pool> one_thread_pool();
template <>
std::unique_ptr<TaskPool> one_thread_pool() {
  return std::make_unique<TaskPool>(1);
}
template <>
std::unique_ptr<BlockingPool> one_thread_pool() {
  return std::make_unique<BlockingPool>(BlockingPoolOptions{.max_threads = 1});
}

template <class Pool>
class OneThreadPoolTest : public ::testing::Test {};
using Pools = ::testing::Types<TaskPool, BlockingPool>;
TYPED_TEST_SUITE(OneThreadPoolTest, Pools);

TYPED_TEST(OneThreadPoolTest, RunsWorkInOrderOfArrival) {
  auto pool = one_thread_pool<TypeParam>();
  std::vector<int> order;
  Arrivals done;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool->spawn([&, i] {
      order.push_back(i);
      done.arrive();
    }));
  }
  ASSERT_TRUE(done.wait_for(50));
  pool->shut_down();
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TYPED_TEST(OneThreadPoolTest, ShutDownLetsRunningWorkFinishDropsQueuedWorkAndRefusesMore) {
  auto pool = one_thread_pool<TypeParam>();
  std::promise<void> let_go;
  const auto release = let_go.get_future().share();
  Arrivals running;
  std::atomic<bool> finished{false};
  std::atomic<bool> queued_ran{false};
  ASSERT_TRUE(pool->spawn([&] {
    running.arrive();
    release.wait();
    finished = true;
  }));
  ASSERT_TRUE(running.wait_for(1));
  ASSERT_TRUE(pool->spawn([&] { queued_ran = true; }));

  std::thread stopper([&] { pool->shut_down(); });
  // Once the shut-down has begun, new work is refused while the running work
  // still holds it up.
  while (pool->spawn([] {})) std::this_thread::yield();
  EXPECT_FALSE(finished);
  let_go.set_value();
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queued_ran);
  EXPECT_FALSE(pool->spawn([] {}));
  pool->shut_down();  // a second call returns at once
}

// Each worker sleeps on its own signal; work queued while every worker is
// idle, busy or just finishing must still wake enough of them. Rounds of
// blocking work that only finish when all of it runs at once would hang on a
// lost wake-up.
TEST(TaskPoolTest, EveryWorkerIsWokenWhenWorkNeedsThemAllAtOnce) {
  constexpr int kThreads = 6;
  TaskPool pool(kThreads);
  for (int round = 0; round < 50; ++round) {
    Arrivals started;
    std::promise<void> open;
    const auto all_started = open.get_future().share();
    Arrivals finished;
    std::mutex ids_mutex;
    std::set<std::thread::id> ids;
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(pool.spawn([&] {
        {
          std::lock_guard lock(ids_mutex);
          ids.insert(std::this_thread::get_id());
        }
        started.arrive();
        all_started.wait();
        finished.arrive();
      }));
    }
    ASSERT_TRUE(started.wait_for(kThreads)) << "round " << round;
    open.set_value();
    ASSERT_TRUE(finished.wait_for(kThreads));
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads));
  }
}

TEST(TaskPoolTest, WorkSpawnedFromManyThreadsAndFromWorkAllRuns) {
  TaskPool pool(4);
  Arrivals done;
  std::vector<std::thread> spawners;
  for (int t = 0; t < 4; ++t) {
    spawners.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        pool.spawn([&] {
          done.arrive();
          pool.spawn([&] { done.arrive(); });
        });
      }
    });
  }
  for (auto& spawner : spawners) spawner.join();
  EXPECT_TRUE(done.wait_for(4 * 500 * 2));
}

TEST(TaskPoolTest, IdleWorkersStopAtShutDown) {
  for (int i = 0; i < 20; ++i) {
    TaskPool pool(8);
    Arrivals done;
    pool.spawn([&] { done.arrive(); });
    ASSERT_TRUE(done.wait_for(1));
    pool.shut_down();
  }
}

}  // namespace
}  // namespace zavo_core
