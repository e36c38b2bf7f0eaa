// The common set-up of the tray tests: a fresh HOME, a manual clock with the
// recording runtime, the recording tray facility, the fake Quilo service for
// real engines, tokens (counted lookups) and account switches through
// test-owned fakes, the
// tray's log captured, and an application built on the test's thread (which
// so becomes the main thread; its loop is not run, so every tray and window
// operation runs inline, under Xvfb).
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quilo_app_config/generated_context.hpp"
#include "quilo_ruzorur/accounts.hpp"
#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/task_runtime.hpp"
#include "quilo_ruzorur/testing/recording_runtime.hpp"
#include "quilo_ruzorur/tray.hpp"
#include "quilo_shell/app.hpp"
#include "quilo_shell/testing/recording_tray.hpp"
#include "zavo_core/time.hpp"
#include "zavo_testing/eventually.hpp"
#include "zavo_testing/fake_quilo.hpp"

namespace QuiloRuzorur::tray::testing {

namespace fs = std::filesystem;
using zavo_sync::engine::Engine;

constexpr auto kPatience = std::chrono::seconds(60);

class TrayTest : public ::testing::Test {
 protected:
  TrayTest() {
    char pattern[] = "/tmp/quilo-tray-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);

    runtime_ = std::make_shared<context::testing::RecordingRuntime>(clock_);
    context::install_runtime(runtime_);
    trays_ = std::make_shared<shell::testing::RecordingTrays>();
    shell::install_tray_facility(trays_);

    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text_);
    sink_->set_pattern("%l %v");
    spdlog::drop("QuiloRuzorur::tray");
    auto logger = std::make_shared<spdlog::logger>("QuiloRuzorur::tray", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);

    zavo_testing::quilo::FakeQuilo::Options options;
    options.clock = &clock_;
    quilo_ = zavo_testing::quilo::FakeQuilo::start(options).value();
  }

  ~TrayTest() override {
    for (const auto& runtime : opened_) {
      EXPECT_TRUE(runtime.shut_down(kPatience)) << "a run loop did not end";
    }
    quilo_->stop();
    spdlog::drop("QuiloRuzorur::tray");
    shell::install_tray_facility(nullptr);
    context::install_runtime(nullptr);
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // An account of the settings, paired unless told otherwise.
  void add_account(const std::string& id, const std::string& label, bool paired = true) {
    settings::AccountSettings account;
    account.id = id;
    account.label = label;
    account.api_base_url = quilo_->base_url();
    account.sync_root = home_ / ("root-" + id);
    account.mappings.clear();
    settings_.accounts.push_back(account);
    if (paired) set_token(id, quilo_->token());
  }
  void set_token(const std::string& id, std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    tokens_[id] = std::move(token);
  }

  // The context from the accounts added so far, and the application around
  // it with a fresh TrayState whose links are this test's fakes.
  void build_app(bool with_context = true) {
    if (with_context) context_ = std::make_shared<context::AppContext>(settings_);
    auto generated = generate_context(BuiltInAssets{}, OriginPolicy::Development);
    ASSERT_TRUE(generated) << generated.error().text();
    generated->configuration.app.windows.clear();
    Links links;
    links.load_token =
        [this](std::string_view id) -> zavo_core::Result<std::optional<std::string>> {
      std::lock_guard lock(mutex_);
      ++lookups_;
      if (failing_tokens_)
        return zavo_core::fail(zavo_core::error::Error::other("keychain locked"));
      const auto found = tokens_.find(std::string(id));
      return found == tokens_.end() ? std::nullopt : found->second;
    };
    links.switch_active_account = [this](context::AppContext& context,
                                         const std::string& id) -> tl::expected<void, std::string> {
      {
        std::lock_guard lock(mutex_);
        switched_.push_back(id);
      }
      const bool known = context.settings.with([&](settings::Settings& settings) {
        for (const auto& account : settings.accounts) {
          if (account.id == id) {
            settings.active_account = id;
            return true;
          }
        }
        return false;
      });
      if (!known) return tl::unexpected<std::string>("unbekanntes Konto");
      return {};
    };
    links.open_folder = [this](const fs::path& folder) -> zavo_core::Result<void> {
      std::lock_guard lock(mutex_);
      opened_folders_.push_back(folder);
      return {};
    };
    links.open_main_window = [this](const shell::AppHandle&) {
      std::lock_guard lock(mutex_);
      ++main_window_opened_;
    };
    state_ = std::make_shared<TrayState>(std::move(links));
    shell::AppBuilder builder;
    if (context_) builder.manage(context_);
    builder.manage(state_).web_data_folder(home_ / "webkit");
    auto built = std::move(builder).build(std::move(*generated));
    ASSERT_TRUE(built) << built.error().full_text();
    app_.emplace(std::move(*built));
  }

  [[nodiscard]] shell::AppHandle app() const { return app_->handle(); }

  // Builds the tray and runs what it starts (the first refresh and its
  // token read).
  void create() {
    ASSERT_TRUE(create_tray(app()));
    runtime_->run_queued();
  }

  // A refresh, then the token read it starts and the refresh that follows
  // when the read found a change.
  void refresh_now() {
    refresh(app());
    runtime_->run_queued();
  }

  // How many token lookups the tray made so far.
  [[nodiscard]] int lookups() {
    std::lock_guard lock(mutex_);
    return lookups_;
  }

  // Opens an account of the settings for real (its engine runs on its own
  // thread) with `token`, or the service's token.
  Engine open(const std::string& id, std::optional<std::string> token = std::nullopt) {
    for (const auto& account : settings_.accounts) {
      if (account.id != id) continue;
      auto runtime = context::open_account(*context_, account, token.value_or(quilo_->token()));
      EXPECT_TRUE(runtime) << runtime.error().full_text();
      opened_.push_back(*runtime);
      return runtime->engine;
    }
    ADD_FAILURE() << "no account " << id;
    return opened_.front().engine;
  }
  void activate(const Engine& engine) { context_->active_engine.set(engine); }

  // Account kinds of the state table.
  // Fine: the initial reconcile has run (the first poll comes only when the
  // manual clock reaches it).
  Engine open_fine(const std::string& id) {
    auto engine = open(id);
    EXPECT_TRUE(zavo_testing::eventually(kPatience, [&] { return engine.status().running; }));
    return engine;
  }
  // A failing change feed: the initial reconcile fails and shows its error.
  Engine open_failing(const std::string& id) {
    quilo_->inject({.method = "GET", .path_prefix = "/api/v2/", .times = -1, .status = 500});
    auto engine = open(id);
    EXPECT_TRUE(zavo_testing::eventually(kPatience,
                                         [&] { return engine.status().last_error.has_value(); }));
    quilo_->clear_faults();
    return engine;
  }
  // A token that the server revokes after the start: the next poll is refused.
  Engine open_refused(const std::string& id) {
    const std::string token = "token-of-" + id;
    quilo_->add_token(token, {7, "Revoked"});
    auto engine = open(id, token);
    EXPECT_TRUE(zavo_testing::eventually(kPatience, [&] { return engine.status().running; }));
    quilo_->revoke_token(token);
    engine.sync_now();
    EXPECT_TRUE(zavo_testing::eventually(kPatience, [&] { return !engine.status().auth_ok; }));
    return engine;
  }

  [[nodiscard]] std::shared_ptr<const shell::testing::ShownTray> shown() const {
    return trays_->shown(kTrayId);
  }
  [[nodiscard]] std::string log() const { return log_text_.str(); }
  [[nodiscard]] static std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++count;
    }
    return count;
  }
  [[nodiscard]] static shell::RgbaImage icon(TrayIconState state) {
    return shell::decode_png(icon_png(state)).value();
  }

  zavo_core::time::ManualClock clock_;
  fs::path home_;
  std::shared_ptr<context::testing::RecordingRuntime> runtime_;
  std::shared_ptr<shell::testing::RecordingTrays> trays_;
  std::unique_ptr<zavo_testing::quilo::FakeQuilo> quilo_;
  settings::Settings settings_;
  std::shared_ptr<context::AppContext> context_;
  std::shared_ptr<TrayState> state_;
  std::optional<shell::App> app_;
  std::vector<context::AccountRuntime> opened_;

  std::mutex mutex_;
  std::map<std::string, std::optional<std::string>> tokens_;
  bool failing_tokens_ = false;
  int lookups_ = 0;
  std::vector<std::string> switched_;
  std::vector<fs::path> opened_folders_;
  int main_window_opened_ = 0;

  std::ostringstream log_text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace QuiloRuzorur::tray::testing
