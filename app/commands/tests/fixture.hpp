// The common set-up of the commands' tests: a fresh HOME under /tmp (the data
// folders are real folders of the test alone), a session bus address that
// leads nowhere (so the real token store falls back to its file, as on a
// machine without a secret service), a manual clock with the recording task
// runtime and file-provider port, the fake Quilo service, an AppContext on
// it, and the commands' and settings' log lines captured.
//
// Every engine still registered in the context when the test ends is shut
// down and awaited; so is every runtime the test kept with keep().
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "quilo_ruzorur/accounts.hpp"
#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/file_provider_port.hpp"
#include "quilo_ruzorur/settings.hpp"
#include "quilo_ruzorur/task_runtime.hpp"
#include "quilo_ruzorur/testing/recording_file_provider.hpp"
#include "quilo_ruzorur/testing/recording_runtime.hpp"
#include "zavo_core/time.hpp"
#include "zavo_state/paths.hpp"
#include "zavo_testing/fake_quilo.hpp"

namespace QuiloRuzorur::commands::testing {

namespace fs = std::filesystem;
using context::AccountRuntime;
using context::AppContext;
using context::testing::RecordingFileProvider;
using context::testing::RecordingRuntime;
using settings::AccountSettings;
using settings::Settings;
using settings::SyncMapping;

constexpr auto kGenerousWait = std::chrono::seconds(60);

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets an environment variable (or unsets it, with nullopt) until the end of
// the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// "<level> <message>" lines of one log target.
class LogCapture {
 public:
  explicit LogCapture(std::string target) : target_(std::move(target)) {
    spdlog::drop(target_);
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>(target_, sink);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  ~LogCapture() { spdlog::drop(target_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  [[nodiscard]] std::string text() const { return text_.str(); }

 private:
  std::string target_;
  std::ostringstream text_;
};

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    char pattern[] = "/tmp/quilo-commands-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    no_bus_.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_ / "no-bus").string());

    runtime_ = std::make_shared<RecordingRuntime>(clock_);
    port_ = std::make_shared<RecordingFileProvider>();
    context::install_runtime(runtime_);
    context::install_file_provider(port_);

    zavo_testing::quilo::FakeQuilo::Options options;
    options.clock = &clock_;
    quilo_ = zavo_testing::quilo::FakeQuilo::start(options).value();

    Settings settings;
    settings.api_base_url = quilo_->base_url();
    settings.sync_root = home_ / "Quilo Ruzorur";
    settings.ensure_default_mapping();
    context_ = std::make_unique<AppContext>(settings);
  }

  ~CommandsTest() override {
    auto left = context_->accounts.with([](auto& accounts) {
      std::vector<AccountRuntime> all;
      for (auto& [id, runtime] : accounts) all.push_back(runtime);
      accounts.clear();
      return all;
    });
    left.insert(left.end(), kept_.begin(), kept_.end());
    for (const auto& runtime : left) {
      EXPECT_TRUE(runtime.shut_down(kGenerousWait)) << "a run loop did not end";
    }
    context_.reset();
    context::install_file_provider(nullptr);
    context::install_runtime(nullptr);
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // An account record on the fake service with one default mapping.
  [[nodiscard]] AccountSettings account(const std::string& id) const {
    AccountSettings account;
    account.id = id;
    account.label = "Label of " + id;
    account.api_base_url = quilo_->base_url();
    account.sync_root = home_ / ("root-" + id);
    Settings scratch;
    scratch.sync_root = account.sync_root;
    scratch.ensure_default_mapping();
    account.mappings = scratch.mappings;
    return account;
  }

  // Puts `account` into the settings, makes it the active one (top level
  // included), opens it with the fake's token and activates its runtime.
  AccountRuntime open_active(const AccountSettings& account) {
    context_->settings.with([&](Settings& settings) {
      settings.accounts.push_back(account);
      settings.active_account = account.id;
      settings.apply_active_account();
    });
    auto runtime = context::open_account(*context_, account, quilo_->token());
    EXPECT_TRUE(runtime) << runtime.error().full_text();
    context_->activate(*runtime);
    return *runtime;
  }

  void keep(const AccountRuntime& runtime) { kept_.push_back(runtime); }

  [[nodiscard]] static fs::path app_dir() { return zavo_state::paths::app_data_dir(); }
  [[nodiscard]] static fs::path settings_file() { return app_dir() / "settings.json"; }

  // Makes every later save fail: settings.json becomes a folder that holds a
  // file, which no rename can replace.
  static void break_settings_file() {
    fs::create_directories(settings_file());
    std::ofstream(settings_file() / "keep") << "x";
  }

  zavo_core::time::ManualClock clock_;
  fs::path home_;
  std::optional<ScopedEnv> no_bus_;
  std::shared_ptr<RecordingRuntime> runtime_;
  std::shared_ptr<RecordingFileProvider> port_;
  std::unique_ptr<zavo_testing::quilo::FakeQuilo> quilo_;
  std::unique_ptr<AppContext> context_;
  std::vector<AccountRuntime> kept_;
};

}  // namespace QuiloRuzorur::commands::testing
