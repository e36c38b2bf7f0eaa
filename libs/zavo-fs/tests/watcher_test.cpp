/*
 * Checks the list of paths to ignore until a set time. Each insert stores an expiry of now plus
 * the given seconds, and expiry() yields it or nothing. A ManualClock supplies the time, so the
 * tests step it and compare exact instants without sleeping.
 */
#include "zavo_fs/watcher.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace zavo_fs::watcher {
namespace {

using namespace std::chrono_literals;

class IgnoreListTest : public ::testing::Test {
 protected:
  zavo_core::time::ManualClock clock_;
  // Built on clock_, which therefore has to be declared first.
  IgnoreList list_{clock_};
  IgnoreList::Instant start_ = clock_.steady_now();
};

TEST_F(IgnoreListTest, ALaterInsertReplacesTheExpiry) {
  EXPECT_EQ(list_.expiry("/sync/a.txt"), std::nullopt);
  list_.insert("/sync/a.txt", 60);
  EXPECT_EQ(list_.expiry("/sync/a.txt"), start_ + 60s);
  clock_.advance(1s);
  list_.insert("/sync/a.txt", 15);
  // 1 s passed plus 15 s: the later insert wins even though it shortens the 60 s.
  EXPECT_EQ(list_.expiry("/sync/a.txt"), start_ + 16s);
}

TEST_F(IgnoreListTest, PathsCompareComponentByComponent) {
  // Doubled slashes, "." and a trailing slash make no difference, but a leading slash does, and an
  // entry does not cover its parent folder.
  list_.insert("/sync//docs/./a.txt/", 30);
  EXPECT_EQ(list_.expiry("/sync/docs/a.txt"), start_ + 30s);
  list_.insert("rel/b", 15);
  EXPECT_EQ(list_.expiry("rel//b/"), start_ + 15s);
  EXPECT_EQ(list_.expiry("/rel/b"), std::nullopt);
  EXPECT_EQ(list_.expiry("/sync/docs"), std::nullopt);
}

TEST_F(IgnoreListTest, CopiesShareOneMapAcrossThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread inserts through its own copy, and the original must then show all 2000 entries.
    threads.emplace_back([copy = list_, t] {
      for (int i = 0; i < 500; ++i)
        copy.insert("/sync/" + std::to_string(t) + "/" + std::to_string(i), 60);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 500; ++i) {
      ASSERT_EQ(list_.expiry("/sync/" + std::to_string(t) + "/" + std::to_string(i)), start_ + 60s);
    }
  }
}

TEST_F(IgnoreListTest, LapsedEntriesMayGoButLiveOnesStay) {
  for (int i = 0; i < 2000; ++i) list_.insert("/old/" + std::to_string(i), 1);
  clock_.advance(2s);
  // Inserted at 2 s, when the old entries have lapsed, so these run until 62 s. Any clearing out
  // on insert must not take them along.
  for (int i = 0; i < 2000; ++i) list_.insert("/new/" + std::to_string(i), 60);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(list_.expiry("/new/" + std::to_string(i)), start_ + 62s) << i;
  }
}

TEST_F(IgnoreListTest, AHugeDurationSaturates) {
  list_.insert("/far", std::numeric_limits<std::uint64_t>::max());
  // So many seconds do not fit the clock's range; the expiry stops at the latest instant instead
  // of wrapping into the past.
  EXPECT_EQ(list_.expiry("/far"), IgnoreList::Instant::max());
}

}  // namespace
}  // namespace zavo_fs::watcher
