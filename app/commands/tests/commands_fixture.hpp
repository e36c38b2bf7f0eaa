// The common set-up of the command tests: a fresh HOME under /tmp, a manual
// clock and the recording runtime, the program's file-provider port over the
// domain manager stand-in (in the temporary group folder), the fake Quilo
// service on 127.0.0.1, an AppContext, a keychain in memory, the recording
// desktop, and the "QuiloRuzorur::commands" log captured. Accounts are opened
// for real (store, client, engine with its run loop); every engine still
// running is shut down and awaited when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quilo_ruzorur/accounts.hpp"
#include "quilo_ruzorur/commands/table.hpp"
#include "quilo_ruzorur/commands/testing/recording_desktop.hpp"
#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/file_provider_port.hpp"
#include "quilo_ruzorur/fileprovider.hpp"
#include "quilo_ruzorur/settings.hpp"
#include "quilo_ruzorur/task_runtime.hpp"
#include "quilo_ruzorur/testing/recording_runtime.hpp"
#include "quilo_ruzorur/token_store.hpp"
#include "test_support.hpp"
#include "zavo_core/time.hpp"
#include "zavo_state/paths.hpp"
#include "zavo_testing/fake_quilo.hpp"

namespace QuiloRuzorur::commands {

namespace fs = std::filesystem;

constexpr auto kGenerousWait = std::chrono::seconds(60);

using QuiloRuzorur::testing::read_file;

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    char pattern[] = "/tmp/quilo-commands-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("ZAVO_API_URL");

    runtime_ = std::make_shared<context::testing::RecordingRuntime>(clock_);
    context::install_runtime(runtime_);
    context::install_file_provider(std::make_shared<fileprovider::NativeFileProvider>());

    zavo_testing::quilo::FakeQuilo::Options options;
    options.clock = &clock_;
    quilo_ = zavo_testing::quilo::FakeQuilo::start(options).value();
    context_ = std::make_shared<context::AppContext>(settings::Settings{});
  }
  ~CommandsTest() override {
    for (const auto& runtime : opened_) {
      EXPECT_TRUE(runtime.shut_down(kGenerousWait)) << "a run loop did not end";
    }
    context_.reset();
    context::install_file_provider(nullptr);
    context::install_runtime(nullptr);
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  [[nodiscard]] settings::AccountSettings account(const std::string& id) const {
    settings::AccountSettings account;
    account.id = id;
    account.label = "Label of " + id;
    account.api_base_url = quilo_->base_url();
    account.sync_root = home_ / ("Quilo " + id);
    return account;
  }

  // The settings with these accounts, the first one active, in the context.
  void use_accounts(const std::vector<settings::AccountSettings>& accounts) {
    settings::Settings settings = settings::Settings::defaults();
    settings.accounts = accounts;
    if (!accounts.empty()) settings.active_account = accounts.front().id;
    settings.apply_active_account();
    context_->settings.set(std::move(settings));
  }

  // Opens the account for real, with a token in the keychain, and returns
  // its runtime (registered in the context; kept for the final shut-down).
  context::AccountRuntime open(const settings::AccountSettings& account) {
    EXPECT_TRUE(settings::store_token(keychain_, account.id, quilo_->token()));
    auto opened = context::open_account(*context_, account, quilo_->token());
    EXPECT_TRUE(opened) << opened.error().text();
    opened_.push_back(*opened);
    return *opened;
  }

  // Calls the command through the program's table, with this fixture's
  // context, desktop and keychain.
  Reply call(const std::string& name, const nlohmann::json& args) {
    Environment environment;
    environment.context = [this](const shell::AppHandle&) { return context_; };
    environment.desktop = [this](const shell::AppHandle&) {
      return std::shared_ptr<const Desktop>(desktop_ptr_);
    };
    environment.keychain = [this]() -> const settings::Keychain& { return keychain_; };
    const shell::CommandTable table = command_table(settings_commands(), std::move(environment));
    const shell::CommandHandler* handler = table.find(name);
    if (handler == nullptr) return reject("not in table");
    const shell::CommandCall invocation{name, args, "settings", "quilo://localhost/index.html"};
    return handler->run(shell::AppHandle(nullptr), invocation);
  }

  [[nodiscard]] static fs::path shared_dir() { return zavo_state::paths::shared_data_dir(); }
  [[nodiscard]] static fs::path app_dir() { return zavo_state::paths::app_data_dir(); }
  [[nodiscard]] std::string log() const { return log_.text(); }

  zavo_core::time::ManualClock clock_;
  fs::path home_;
  std::shared_ptr<context::testing::RecordingRuntime> runtime_;
  QuiloRuzorur::testing::LogCapture log_{"QuiloRuzorur::commands"};
  std::unique_ptr<zavo_testing::quilo::FakeQuilo> quilo_;
  std::shared_ptr<context::AppContext> context_;
  std::vector<context::AccountRuntime> opened_;
  settings::MemoryKeychain keychain_;
  std::shared_ptr<testing::RecordingDesktop> desktop_ptr_ =
      std::make_shared<testing::RecordingDesktop>();
  testing::RecordingDesktop& desktop_ = *desktop_ptr_;
};

}  // namespace QuiloRuzorur::commands
