// The web bridge in real web views under Xvfb: the bridge script the main
// window installs, the shell's command calls from the fake service's pages,
// self-provisioning from the signed-in session and the web-session heal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "desktop_fixture.hpp"
#include "quilo_app_config/build_constants.hpp"
#include "quilo_ruzorur/bridge.hpp"
#include "quilo_ruzorur/bridge_commands.hpp"
#include "quilo_ruzorur/commands/table.hpp"
#include "web_session_slots.hpp"
#include "zavo_testing/http_server.hpp"

namespace QuiloRuzorur::testing {
namespace {

using zavo_testing::quilo::Fault;

class BridgeGuiTest : public DesktopTest {
 protected:
  BridgeGuiTest() {
    commands_sink_ = std::make_shared<CaptureSink>();
    commands_sink_->set_pattern("%l %n: %v");
    spdlog::drop("QuiloRuzorur::commands");
    auto logger = std::make_shared<spdlog::logger>("QuiloRuzorur::commands", commands_sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
  }
  ~BridgeGuiTest() override { spdlog::drop("QuiloRuzorur::commands"); }

  // The bridge script in both web windows and the web session's commands in
  // the dispatcher, trusting origins as `policy` says.
  void install_bridge(OriginPolicy policy) {
    bridge::BridgeHooks hooks;
    hooks.announce_paired = [this](const commands::Desktop&, const std::string& device_id) {
      std::lock_guard lock(mutex_);
      announced_.push_back(device_id);
    };
    hooks.origin_policy = policy;
    install_desktop_slots(
        web_session_slots([] { return commands::CommandRegistry(); }, std::move(hooks)));
  }

  // settings.json with the start-up's account "primary" whose web
  // application is `web_domain`.
  void write_settings(const std::string& api_base_url, const std::string& web_domain) {
    settings::Settings file = settings::Settings::defaults();
    settings::AccountSettings account;
    account.id = "primary";
    account.label = "Konto";
    account.api_base_url = api_base_url;
    account.sync_root = home_ / "sync";
    account.web_domain = web_domain;
    file.accounts.push_back(account);
    file.active_account = "primary";
    file.apply_active_account();
    write_file(settings::settings_file_path(), settings::write_settings(file).value());
    load_context();
  }

  // The setup hook of these tests: the main window only.
  static shell::SetupHook open_main() {
    return [](const shell::AppHandle& app) -> zavo_core::Result<void> {
      open_main_window(app);
      return {};
    };
  }

  [[nodiscard]] std::vector<std::string> announced() const {
    std::lock_guard lock(mutex_);
    return announced_;
  }
  [[nodiscard]] std::string commands_log() const { return commands_sink_->text(); }
  [[nodiscard]] std::string origin() const {
    const std::string base = quilo_->base_url();
    return base.substr(0, base.size() - 1);
  }
  [[nodiscard]] std::vector<zavo_testing::Request> requests_to(const std::string& path) const {
    std::vector<zavo_testing::Request> found;
    for (const auto& request : quilo_->requests()) {
      if (request.path == path) found.push_back(request);
    }
    return found;
  }

  std::shared_ptr<CaptureSink> commands_sink_;
  mutable std::mutex mutex_;
  std::vector<std::string> announced_;
};

TEST_F(BridgeGuiTest, TheSignedInPageProvisionsTheDeviceInADevelopmentBuild) {
  install_bridge(OriginPolicy::Development);
  // No secret service: the token goes to the owner-only fallback file.
  keychain_.set_mode(settings::MemoryKeychain::Mode::Failing);
  // The start-up's unpaired account; main enters through a sign-in link, so
  // the page it ends on is the web application signed in. (The "?" keeps the
  // "/" that the web address gets at its end out of the link's path.)
  write_settings("http://127.0.0.1:1/", quilo_->web_login_link() + "?");

  auto code =
      run_app([&](const shell::AppHandle&) { return !announced().empty(); }, {}, open_main());
  ASSERT_TRUE(code) << code.error().full_text();
  EXPECT_THAT(announced(), ::testing::SizeIs(1)) << log() << commands_log();
  ASSERT_EQ(quilo_->devices().size(), 1U);
  const auto device = quilo_->devices()[0];
  EXPECT_EQ(announced()[0], device.id);
  EXPECT_EQ(device.device_os, "macos");

  // The page asked with its session's CSRF token, then the completion
  // subscribed the account with the new token.
  const auto minted = requests_to("/api/v2/devices/sync-token");
  ASSERT_EQ(minted.size(), 1U);
  EXPECT_TRUE(minted[0].header("x-csrf-token").has_value());
  EXPECT_EQ(minted[0].header("content-type"), "application/json");
  const auto subscribed = requests_to("/api/v2/sync/subscriptions");
  ASSERT_FALSE(subscribed.empty());
  EXPECT_EQ(subscribed[0].header("authorization"), "Bearer " + device.token);

  const auto saved = settings::Settings::load(settings::settings_file_path());
  ASSERT_EQ(saved.accounts.size(), 1U);
  EXPECT_EQ(saved.accounts[0].id, "primary");
  EXPECT_EQ(saved.accounts[0].api_base_url, origin());
  const auto token_file = settings::token_fallback_path("primary").value();
  struct stat info {};
  ASSERT_EQ(::stat(token_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  const std::string everything = log() + commands_log();
  EXPECT_THAT(everything, ::testing::HasSubstr(
                              "bridge asked whether this origin needs a sync token host=127.0.0.1 "
                              "needed=true"));
  EXPECT_THAT(everything, ::testing::Not(::testing::HasSubstr(device.token)));
  EXPECT_THAT(everything, ::testing::Not(::testing::HasSubstr(quilo_->token())));
}

TEST_F(BridgeGuiTest, AReleaseBuildRefusesTheSamePage) {
  install_bridge(OriginPolicy::Release);
  write_settings("http://127.0.0.1:1/", quilo_->web_login_link() + "?");
  const fs::path settings_file = settings::settings_file_path();
  const auto before = fs::last_write_time(settings_file);

  auto code = run_app(
      [&](const shell::AppHandle&) {
        return commands_log().find("refused self-provisioning from an untrusted origin") !=
               std::string::npos;
      },
      {}, open_main());
  ASSERT_TRUE(code) << code.error().full_text();
  EXPECT_THAT(commands_log(), ::testing::HasSubstr("warning QuiloRuzorur::commands: refused "
                                                   "self-provisioning from an untrusted origin "
                                                   "host=127.0.0.1"));
  EXPECT_TRUE(requests_to("/api/v2/devices/sync-token").empty());
  EXPECT_TRUE(quilo_->devices().empty());
  EXPECT_EQ(fs::last_write_time(settings_file), before);
  EXPECT_TRUE(announced().empty());
}

TEST_F(BridgeGuiTest, ACrossOriginFrameCannotCallTheCommandsDirectly) {
  install_bridge(OriginPolicy::Development);
  // A frame from another origin posts straight to the shell's message
  // channel, with no secret, then tells the page it is done; the page then
  // asks for a heal, whose answer proves the forged call was handled first.
  zavo_testing::HttpServer::Options frame_options;
  frame_options.address = "127.0.0.2";
  auto frame_server = zavo_testing::HttpServer::start(
                          [](const zavo_testing::Request&) {
                            return zavo_testing::Response::text(
                                200,
                                "<!doctype html><script>"
                                "try { window.webkit.messageHandlers.quilo_ipc.postMessage("
                                "{s: '', c: 'provision_from_session', a: JSON.stringify("
                                "{token: 'forged-token', deviceId: 'evil'})}); } catch (e) {}"
                                "try { parent.__QUILO_INTERNALS__.invoke('provision_from_session',"
                                " {token: 'forged-token', deviceId: 'evil'}); } catch (e) {}"
                                "parent.postMessage('done', '*');"
                                "</script>",
                                "text/html");
                          },
                          frame_options)
                          .value();
  auto page_server = zavo_testing::HttpServer::start([&](const zavo_testing::Request&) {
                       return zavo_testing::Response::text(
                           200,
                           "<!doctype html><html><head></head><body><script>"
                           // Runs after the bridge's own DOMContentLoaded work.
                           "document.addEventListener('DOMContentLoaded', function () {"
                           "  fetch('/markers?config=' + "
                           "    document.querySelectorAll('#native-app-config').length + "
                           "    '&native=' + document.documentElement.dataset.nativeApp + "
                           "    '&platform=' + document.documentElement.dataset.platform);"
                           "});"
                           "addEventListener('message', function () {"
                           "  window.__QUILO_INTERNALS__.invoke('web_session_heal', {});"
                           "});"
                           "</script><iframe src=\"" +
                               frame_server->base_url() + "frame\"></iframe></body></html>",
                           "text/html");
                     }).value();
  write_settings("http://127.0.0.1:1/", page_server->base_url());

  auto code = run_app(
      [&](const shell::AppHandle&) {
        if (commands_log().find("no provisioned account for this origin") == std::string::npos) {
          return false;
        }
        for (const auto& request : page_server->requests()) {
          if (request.path == "/markers") return true;
        }
        return false;
      },
      {}, open_main());
  ASSERT_TRUE(code) << code.error().full_text();
  // The page itself got its markers and one configuration element.
  std::vector<std::string> seen;
  for (const auto& request : page_server->requests()) seen.push_back(request.target);
  EXPECT_THAT(seen, ::testing::Contains("/markers?config=1&native=desktop&platform=macos"));
  EXPECT_THAT(commands_log(), ::testing::Not(::testing::HasSubstr("adopting a sync token")));
  EXPECT_THAT(commands_log(), ::testing::Not(::testing::HasSubstr("already provisioned")));
  EXPECT_TRUE(announced().empty());
  EXPECT_FALSE(fs::exists(settings::token_fallback_path("primary").value()));
  const auto saved = settings::Settings::load(settings::settings_file_path());
  EXPECT_EQ(saved.accounts.at(0).api_base_url, "http://127.0.0.1:1/");
  EXPECT_EQ(saved.accounts.size(), 1U);
}

TEST_F(BridgeGuiTest, ALoginScreenOfAProvisionedAccountHeals) {
  install_bridge(OriginPolicy::Development);
  write_settings(quilo_->base_url(), quilo_->base_url());
  write_file(settings::token_fallback_path("primary").value(), quilo_->token());
  // The window's own sign-in hand-over fails, so main shows the sign-in
  // screen and the page asks for the heal.
  quilo_->inject(
      Fault{.method = "POST", .path_prefix = "/api/v2/devices/web-login", .status = 500u});
  std::string main_url;

  auto code = run_app(
      [&](const shell::AppHandle& app) {
        if (commands_log().find("web session healed from the device token") == std::string::npos) {
          return false;
        }
        // Signed in: "/" asked again, this time with the session cookie.
        for (const auto& request : requests_to("/")) {
          if (request.header("cookie").value_or("").find("quilo_session=") != std::string::npos) {
            const auto main = app.get_window("main");
            return main && main->url() == quilo_->base_url();
          }
        }
        return false;
      },
      [&](const shell::AppHandle& app) { main_url = app.get_window("main")->url(); }, open_main());
  ASSERT_TRUE(code) << code.error().full_text() << "\n" << log() << commands_log();
  EXPECT_EQ(main_url, quilo_->base_url());
  EXPECT_THAT(commands_log(), ::testing::HasSubstr("info QuiloRuzorur::commands: web session "
                                                   "healed from the device token host=127.0.0.1"));
  EXPECT_THAT(quilo_->web_login_redirects(), ::testing::Contains(""));
  const std::string everything = log() + commands_log();
  EXPECT_THAT(everything, ::testing::Not(::testing::HasSubstr(quilo_->token())));
}

}  // namespace
}  // namespace QuiloRuzorur::testing
