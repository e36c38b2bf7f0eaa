// A gate for tests: work that must wait for the test calls enter() and
// stays there until the test opens the gate; the test can wait until a given
// number of callers are inside. The gate opens when it goes, so that a failed
// test still lets the waiting work end.
//
//   zavo_testing::Gate gate;
//   ... server handler: gate.enter(); ...
//   ASSERT_TRUE(gate.wait_until_inside(1));
//   ... act while the handler waits ...
//   gate.open();
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zavo_testing {

class Gate {
 public:
  // `patience`: how long wait_until_inside waits, in real time.
  explicit Gate(std::chrono::nanoseconds patience = std::chrono::seconds(60))
      : patience_(patience) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() { open(); }

  void enter() {
    std::unique_lock lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Whether `count` callers have entered within the gate's patience.
  [[nodiscard]] bool wait_until_inside(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience_, [&] { return inside_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // How many have entered so far.
  [[nodiscard]] int entered() {
    std::lock_guard lock(mutex_);
    return inside_;
  }

 private:
  const std::chrono::nanoseconds patience_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

}  // namespace zavo_testing
