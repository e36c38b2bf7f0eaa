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
#include "quilo_shell/opener.hpp"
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

  // Later show_notification calls fail with `text`; nothing: they succeed.
  void fail_notifications(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    notification_failure_ = std::move(text);
  }
  // The answer of later show_open_dialog calls (default: cancelled).
  void answer_dialog(shell::OpenDialogResult answer) {
    std::lock_guard lock(mutex_);
    dialog_answer_ = std::move(answer);
  }
  // Later clipboard writes fail with `text`; nothing: they succeed.
  void fail_clipboard(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    clipboard_failure_ = std::move(text);
  }
  // Later open_path, open_url and reveal_item calls fail with `text`;
  // nothing: they succeed (open_url still refuses what the real opener
  // refuses, with its text).
  void fail_opener(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    opener_failure_ = std::move(text);
  }
  // The text the last successful clipboard write put there.
  [[nodiscard]] std::optional<std::string> clipboard() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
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
  [[nodiscard]] zavo_core::Result<void> navigate_main(const std::string& url) const override {
    return window_call("navigate_main", "main", url);
  }
  [[nodiscard]] zavo_core::Result<void> set_main_badge(
      std::optional<std::int64_t> count) const override {
    return window_call("set_main_badge", "main", count ? std::to_string(*count) : "none");
  }
  [[nodiscard]] std::optional<std::string> show_notification(
      const std::string& title, const std::string& body) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back("show_notification " + title + "|" + body);
    return notification_failure_;
  }
  [[nodiscard]] shell::OpenDialogResult show_open_dialog(
      const shell::OpenDialogRequest& request) const override {
    std::lock_guard lock(mutex_);
    std::string line = "show_open_dialog " + request.title;
    for (const auto& filter : request.filters) {
      line += " [" + filter.name;
      for (const auto& extension : filter.extensions) line += " " + extension;
      line += "]";
    }
    calls_.push_back(std::move(line));
    return dialog_answer_;
  }
  // A pointer of its own per window label; null when the window is missing.
  [[nodiscard]] std::shared_ptr<void> native_toplevel(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back("native_toplevel " + std::string(label));
    const auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return nullptr;
    return std::shared_ptr<void>(const_cast<std::string*>(&*it), [](void*) {});
  }
  // "emit <event> <payload as compact JSON>".
  void emit(std::string_view event, const nlohmann::json& payload) const override {
    record("emit " + std::string(event) + " " + payload.dump());
  }
  [[nodiscard]] zavo_core::Result<void> write_clipboard(const std::string& text) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back("write_clipboard " + text);
    if (clipboard_failure_) {
      return zavo_core::fail(zavo_core::error::Error::other(*clipboard_failure_));
    }
    clipboard_ = text;
    return {};
  }
  [[nodiscard]] zavo_core::Result<void> open_path(const std::string& path) const override {
    return opener_call("open_path", path);
  }
  [[nodiscard]] zavo_core::Result<void> open_url(const std::string& url) const override {
    if (!shell::opener_url_allowed(url)) {
      record("open_url " + url);
      return zavo_core::fail(zavo_core::error::Error::other(
          "refusing to open '" + std::string(shell::url_scheme(url)) + "' URL"));
    }
    return opener_call("open_url", url);
  }
  [[nodiscard]] zavo_core::Result<void> reveal_item(const std::string& path) const override {
    return opener_call("reveal_item", path);
  }

 private:
  zavo_core::Result<void> opener_call(std::string_view member, const std::string& target) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string(member) + " " + target);
    if (opener_failure_) return zavo_core::fail(zavo_core::error::Error::other(*opener_failure_));
    return {};
  }
  void record(std::string line) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  zavo_core::Result<void> window_call(std::string_view member, std::string_view label,
                                      std::string_view argument = {}) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string(member) + " " + std::string(argument.empty() ? label : argument));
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
  std::optional<std::string> notification_failure_;
  shell::OpenDialogResult dialog_answer_ = std::vector<std::string>{};
  std::optional<std::string> clipboard_failure_;
  std::optional<std::string> opener_failure_;
  mutable std::optional<std::string> clipboard_;
};

}  // namespace QuiloRuzorur::commands::testing
