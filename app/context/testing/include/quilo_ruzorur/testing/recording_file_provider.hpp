// A FileProviderPort for tests: it records every call and answers as the
// test set it up: success, an error text, or (for removals) a kept folder.
//
//   auto port = std::make_shared<RecordingFileProvider>();
//   install_file_provider(port);
//   port->fail_with("no manager for domain");
//   ...
//   EXPECT_EQ(port->calls(), (std::vector<PortCall>{{"signal", "de.ferrix...acct.a", ""}}));
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quilo_ruzorur/file_provider_port.hpp"

namespace QuiloRuzorur::context::testing {

struct PortCall {
  std::string kind;  // "register", "remove", "remove_orphans", "signal" or "root_path"
  std::string
      argument;  // account id (register, root_path), identifier, or the known ids joined by ","
  std::string display_name;
  friend bool operator==(const PortCall&, const PortCall&) = default;
};

class RecordingFileProvider final : public FileProviderPort {
 public:
  // Every later call fails with `text`; nothing: they succeed again.
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  // Later successful removals report that unsent edits were kept in `path`.
  void keep_folder(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    kept_folder_ = std::move(path);
  }

  // Later root lookups answer `path` (the default: "/Quilo/" and the id).
  void root_at(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    root_ = std::move(path);
  }

  // Runs `hook` inside every later signal, as a slow platform call would
  // take time (a test advances its manual clock there).
  void on_signal(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    signal_hook_ = std::move(hook);
  }

  [[nodiscard]] std::vector<PortCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  [[nodiscard]] std::size_t count(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& call : calls_) n += call.kind == kind ? 1 : 0;
    return n;
  }

  [[nodiscard]] PortResult<void> register_domain(const std::string& account_id,
                                                 const std::string& display_name) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({"register", account_id, display_name});
    if (failure_) return tl::unexpected(*failure_);
    return {};
  }
  [[nodiscard]] PortResult<DomainRemoval> remove_domain(const std::string& identifier) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({"remove", identifier, ""});
    if (failure_) return tl::unexpected(*failure_);
    return DomainRemoval{kept_folder_};
  }
  void remove_orphan_domains(const std::vector<std::string>& known_account_ids) override {
    std::string joined;
    for (const auto& id : known_account_ids) joined += (joined.empty() ? "" : ",") + id;
    std::lock_guard lock(mutex_);
    calls_.push_back({"remove_orphans", joined, ""});
  }
  [[nodiscard]] PortResult<void> signal_domain(const std::string& identifier) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({"signal", identifier, ""});
      hook = signal_hook_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    if (failure_) return tl::unexpected(*failure_);
    return {};
  }
  [[nodiscard]] PortResult<std::string> root_path(const std::string& account_id) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({"root_path", account_id, ""});
    if (failure_) return tl::unexpected(*failure_);
    return root_.value_or("/Quilo/" + account_id);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PortCall> calls_;
  std::optional<std::string> failure_;
  std::optional<std::string> kept_folder_;
  std::function<void()> signal_hook_;
  std::optional<std::string> root_;
};

}  // namespace QuiloRuzorur::context::testing
