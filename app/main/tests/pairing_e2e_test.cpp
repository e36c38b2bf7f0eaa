// A new user's whole path in a development build, in-process with the real
// shell under Xvfb and a private session bus: the start-up opens the sign-in
// window on the fake service's "/signin", the user signs in through the
// page's own form, the page provisions the device (settings, token,
// subscription, engine, main window); the program quits, the fake restarts
// from its state file, and a second start finds the account paired and
// syncing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "desktop_fixture.hpp"
#include "quilo_ruzorur/commands/pairing.hpp"
#include "web_session_slots.hpp"
#include "zavo_testing/private_session_bus.hpp"

namespace QuiloRuzorur::testing {
namespace {

using zavo_testing::quilo::FakeQuilo;

class PairingEndToEnd : public DesktopTest {
 protected:
  PairingEndToEnd() {
    bus_.emplace("", std::vector<std::string>{}, home_ / "bus-address");
    if (!bus_->started()) ADD_FAILURE() << "no private session bus: " << bus_->failure();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    // The keychain is unreachable: the token goes to the owner-only file.
    keychain_.set_mode(settings::MemoryKeychain::Mode::Failing);
    start_fake(0);
    // Every logger made from now on (the engine's too) writes into the capture.
    previous_default_ = spdlog::default_logger();
    auto everything = std::make_shared<spdlog::logger>("", sink_);
    everything->set_level(spdlog::level::debug);
    spdlog::set_default_logger(everything);

    // The program's bridge script and commands; the announcement is
    // recorded on its way to the pages.
    bridge::BridgeHooks hooks;
    hooks.announce_paired = [this](const commands::Desktop& desktop, const std::string& device_id) {
      {
        std::lock_guard lock(mutex_);
        announced_.push_back(device_id);
      }
      desktop.emit(commands::kPairedEvent, nlohmann::json(device_id));
    };
    // The fake's page on 127.0.0.1 is trusted only by the development
    // policy, whatever policy this build's options chose.
    hooks.origin_policy = OriginPolicy::Development;
    install_desktop_slots(web_session_slots(commands::settings_commands, std::move(hooks)));
  }
  ~PairingEndToEnd() override {
    spdlog::set_default_logger(previous_default_);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // The fake with its state file; `port` 0 picks one, later starts keep it.
  void start_fake(std::uint16_t port) {
    if (quilo_) quilo_->stop();
    quilo_.reset();
    FakeQuilo::Options options;
    options.port = port;
    options.state_file = home_ / "fake-quilo.json";
    auto started = FakeQuilo::start(options);
    ASSERT_TRUE(started) << started.error().full_text();
    quilo_ = std::move(*started);
    if (!quilo_->restored()) quilo_->seed_sample_tree(1, 4096);
    ::setenv("ZAVO_WEB_URL", quilo_->base_url().c_str(), 1);
    ::setenv("ZAVO_API_URL", quilo_->base_url().c_str(), 1);
  }

  // Ends the engines of the run before, as the program's exit does.
  void quit() {
    for (const auto& [id, account] : context_->accounts.get()) {
      EXPECT_TRUE(account.shut_down(std::chrono::seconds(60))) << id;
    }
    context_->accounts.with([](auto& accounts) { accounts.clear(); });
  }

  [[nodiscard]] bool signin_posted() const {
    for (const auto& request : quilo_->requests()) {
      if (request.method == "POST" && request.path == "/signin") return true;
    }
    return false;
  }
  [[nodiscard]] std::optional<zavo_sync::engine::SyncStatus> primary_status() const {
    return context_->accounts.with(
        [](const auto& accounts) -> std::optional<zavo_sync::engine::SyncStatus> {
          const auto it = accounts.find("primary");
          if (it == accounts.end()) return std::nullopt;
          return it->second.engine.status();
        });
  }
  [[nodiscard]] bool synced_into(const fs::path& root) const {
    const auto status = primary_status();
    return status && status->auth_ok && status->last_poll_at.has_value() &&
           fs::is_directory(root / "Documents" / "Reports") && fs::is_directory(root / "Photos");
  }

  std::optional<zavo_testing::PrivateSessionBus> bus_;
  std::shared_ptr<spdlog::logger> previous_default_;
  std::mutex mutex_;
  std::vector<std::string> announced_;
};

TEST_F(PairingEndToEnd, SignsInPairsQuitsAndStartsAgainPaired) {
  load_context();
  const std::string origin = quilo_->base_url().substr(0, quilo_->base_url().size() - 1);
  std::string signin_url;
  fs::path sync_root;
  bool main_opened = false;

  // The user fills the form in the sign-in window and sends it.
  const std::string fill =
      "(function () { var f = document.getElementById('signin'); if (!f) return;"
      " f.elements.email.value = 'demo@example.com';"
      " f.elements.password.value = 'quilo-demo'; f.submit(); })();";
  auto first = run_app([&](const shell::AppHandle& app) {
    const auto login = app.get_window("login");
    if (signin_url.empty() && login && login->url() == quilo_->base_url() + "signin") {
      signin_url = login->url();
    }
    if (!signin_url.empty() && !signin_posted() && login) (void)login->eval(fill);
    main_opened = main_opened || app.get_window("main").has_value();
    const auto current = context_->settings.get();
    sync_root = current.accounts.empty() || current.accounts[0].sync_root.empty()
                    ? current.sync_root
                    : current.accounts[0].sync_root;
    std::lock_guard lock(mutex_);
    return !announced_.empty() && main_opened && synced_into(sync_root);
  });
  ASSERT_TRUE(first) << first.error().full_text();
  EXPECT_EQ(*first, 0) << "paired: " << !announced_.empty() << ", main window: " << main_opened
                       << ", sync root " << sync_root << ", engine synced: "
                       << (primary_status() ? zavo_sync::engine::to_json(*primary_status()).dump()
                                            : "none")
                       << "\n"
                       << log();
  EXPECT_EQ(signin_url, quilo_->base_url() + "signin");

  // Paired as with the real service: settings, token file, subscription.
  ASSERT_EQ(quilo_->devices().size(), 1U);
  EXPECT_THAT(announced_, ::testing::ElementsAre(quilo_->devices()[0].id));
  const auto saved = settings::Settings::load(settings::settings_file_path());
  ASSERT_EQ(saved.accounts.size(), 1U);
  EXPECT_EQ(saved.accounts[0].id, "primary");
  EXPECT_EQ(saved.accounts[0].api_base_url, origin);
  struct stat info {};
  ASSERT_EQ(::stat(settings::token_fallback_path("primary").value().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  EXPECT_FALSE(quilo_->subscriptions().empty());
  quit();

  // The fake restarts from its state file on the same port; the program
  // starts again from its settings.
  start_fake(quilo_->port());
  ASSERT_TRUE(quilo_->restored());
  // Changed on the server meanwhile: the second start must fetch it.
  quilo_->add_folder("Neu", std::nullopt);
  load_context();
  const std::size_t log_before = log().size();
  auto second = run_app([&](const shell::AppHandle& app) {
    return app.get_window("main") && !app.get_window("login") && synced_into(sync_root) &&
           fs::is_directory(sync_root / "Neu");
  });
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_EQ(*second, 0) << log().substr(log_before);
  quit();
  const std::string second_log = log().substr(log_before);
  EXPECT_THAT(second_log, ::testing::Not(::testing::HasSubstr("unauthorized"))) << second_log;
  EXPECT_EQ(quilo_->devices().size(), 1U) << "no second pairing";
}

}  // namespace
}  // namespace QuiloRuzorur::testing
