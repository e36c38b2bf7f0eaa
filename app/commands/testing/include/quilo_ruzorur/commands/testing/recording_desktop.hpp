// A Desktop for tests: it records every call, in order, as one line
// ("<member>" or "<member> <arguments>"), and answers as the test set it up.
//
//   RecordingDesktop desktop;
//   desktop.add_window("main");
//   desktop.fail_signin("no display");
//   remove_account(context, desktop, "a");
//   EXPECT_EQ(desktop.calls(), (std::vector<std::string>{
//       "has_window main", "clear_browsing_data main", "request_close main",
//       "open_signin_window clear"}));
//
// Thread-safe: a body may call it from any thread. A member added to Desktop
// gets its line here too.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quilo_ruzorur/commands/desktop.hpp"
#include "zavo_core/error.hpp"

namespace QuiloRuzorur::commands::testing {

class RecordingDesktop final : public Desktop {
 public:
  // --- set-up ---------------------------------------------------------------
  // The window `label` exists from now on (open_signin_window adds "login",
  // open_main_window adds "main" when they succeed).
  void add_window(std::string label) {
    std::lock_guard lock(mutex_);
    windows_.insert(std::move(label));
  }
  // Later open_signin_window calls fail with `text`; nothing: they succeed.
  void fail_signin(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    signin_failure_ = std::move(text);
  }

  // --- what happened --------------------------------------------------------
  [[nodiscard]] std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  [[nodiscard]] std::size_t count(std::string_view line) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), line));
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // --- Desktop --------------------------------------------------------------
  void refresh_tray() const override { record("refresh_tray"); }

  void open_main_window() const override {
    std::lock_guard lock(mutex_);
    calls_.emplace_back("open_main_window");
    windows_.insert("main");
  }
  [[nodiscard]] zavo_core::Result<void> open_signin_window(
      bool clear_browsing_data) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string("open_signin_window") + (clear_browsing_data ? " clear" : ""));
    if (signin_failure_) return zavo_core::fail(zavo_core::error::Error::other(*signin_failure_));
    windows_.insert("login");
    return {};
  }

  [[nodiscard]] bool has_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back("has_window " + std::string(label));
    return windows_.count(std::string(label)) != 0;
  }
  [[nodiscard]] zavo_core::Result<void> clear_browsing_data(std::string_view label) const override {
    return window_call("clear_browsing_data", label);
  }
  [[nodiscard]] zavo_core::Result<void> request_close(std::string_view label) const override {
    return window_call("request_close", label);
  }

 private:
  void record(std::string line) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  zavo_core::Result<void> window_call(std::string_view member, std::string_view label) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string(member) + " " + std::string(label));
    if (windows_.count(std::string(label)) == 0) {
      return zavo_core::fail(
          zavo_core::error::Error::other("window " + std::string(label) + " not found"));
    }
    return {};
  }

  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  mutable std::set<std::string> windows_;
  std::optional<std::string> signin_failure_;
};

}  // namespace QuiloRuzorur::commands::testing
