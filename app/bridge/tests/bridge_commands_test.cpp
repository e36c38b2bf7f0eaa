// The web session's commands as the dispatcher runs them: arguments read by
// the frame, the desktop through the recording fake, and one provisioning
// through the real pairing completion against the fake service.
#include "quilo_ruzorur/bridge_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "fixture.hpp"
#include "quilo_ruzorur/commands/pairing.hpp"
#include "quilo_ruzorur/commands/testing/recording_desktop.hpp"
#include "quilo_ruzorur/token_store.hpp"

namespace QuiloRuzorur::bridge {
namespace {

using commands::testing::CommandsTest;
using commands::testing::LogCapture;
using commands::testing::read_file;
using commands::testing::RecordingDesktop;
namespace fs = std::filesystem;
using nlohmann::json;

// Plugs the real handlers into a registry of its own and calls them as the dispatcher would, with
// a recording desktop, a settable clock and a fake service behind the page's address.
class BridgeCommandsTest : public CommandsTest {
 protected:
  BridgeCommandsTest() {
    BridgeHooks hooks;
    hooks.announce_paired = [this](const commands::Desktop&, const std::string& device_id) {
      std::lock_guard lock(mutex_);
      announced_.push_back(device_id);
    };
    // The page lives on the loopback address, which is trusted only under the development policy.
    hooks.origin_policy = OriginPolicy::Development;
    hooks.clock = &clock_;
    plug_web_session_commands(registry_, std::move(hooks));
    // The base URL ends in a slash, so this is a page below the root. The tests drop that slash
    // where they expect an origin.
    page_ = quilo_->base_url() + "files";
  }

  commands::Reply invoke(std::string_view name, const json& args, std::string window = "main") {
    // EXPECT does not end the function, and ASSERT cannot be used in one that returns a value, so
    // a missing entry needs its own return before the pointer is read.
    const auto* entry = registry_.find(name);
    EXPECT_NE(entry, nullptr) << name;
    if (entry == nullptr) return commands::reject("not plugged");
    // Every web-session command waits on the service or a window: the blocking pool.
    EXPECT_EQ(entry->thread, shell::HandlerThread::Blocking);
    const shell::CommandCall call{std::string(name), args, std::move(window), page_};
    return entry->handler(commands::Invocation{name, args, *context_, desktop_, call,
                                               settings::secret_service_keychain()});
  }

  // Changes the settings in memory without saving them, so a settings file found later was written
  // by the command under test.
  void use_accounts(std::vector<settings::AccountSettings> accounts, std::string active) {
    context_->settings.with([&](settings::Settings& current) {
      current.accounts = std::move(accounts);
      current.active_account = std::move(active);
      current.apply_active_account();
    });
  }

  [[nodiscard]] std::vector<std::string> announced() const {
    std::lock_guard lock(mutex_);
    return announced_;
  }

  // Captures the same log target that the commands write to, so the tests can check both what is
  // logged and what is kept out.
  LogCapture commands_log_{"QuiloRuzorur::commands"};
  commands::CommandRegistry registry_;
  RecordingDesktop desktop_;
  std::string page_;
  // Mutable so that the const reader below can lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> announced_;
};

// Walks the whole path: asking, handing over the token, checking what was stored and sent, and
// asking again.
TEST_F(BridgeCommandsTest, AFreshInstallationIsProvisionedThroughTheRealCompletion) {
  // The start-up's account "primary", not paired yet.
  auto primary = account("primary");
  // Same host as the page but another port. The account has no token, so it is neither provisioned
  // nor a re-pair target; as no other account holds one, it is paired in place and keeps its id.
  primary.api_base_url = "http://127.0.0.1:1/";
  use_accounts({primary}, "primary");
  const std::string minted = quilo_->token();

  const auto request = invoke("sync_provisioning_request", json::object());
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ((*request)["needed"], true);

  const auto reply = invoke("provision_from_session", {{"token", minted}, {"deviceId", "DEV-1"}});
  ASSERT_TRUE(reply) << reply.error();
  // Compared as text to pin the key order as well. No scopes were sent, so the default ones
  // appear.
  EXPECT_EQ(
      reply->dump(),
      R"({"ok":true,"device_id":"DEV-1","scopes":["files:read","files:write","files:lock"]})");

  // The account now points at the page's origin, saved, with its token in
  // the owner-only fallback file (no secret service here).
  const auto saved = settings::Settings::load(settings_file());
  ASSERT_EQ(saved.accounts.size(), 1U);
  // An origin carries no trailing slash, so the one of the base URL is cut off before the
  // comparison.
  const std::string origin = quilo_->base_url().substr(0, quilo_->base_url().size() - 1);
  EXPECT_EQ(saved.accounts[0].id, "primary");
  EXPECT_EQ(saved.accounts[0].api_base_url, origin);
  const auto token_file = settings::token_fallback_path("primary").value();
  struct stat info {};
  ASSERT_EQ(::stat(token_file.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  EXPECT_EQ(read_file(token_file), minted);
  EXPECT_THAT(announced(), ::testing::ElementsAre("DEV-1"));
  EXPECT_EQ(desktop_.count("open_main_window"), 1U);
  // Shows that the adopted token is the one used towards the service. If several subscription
  // requests were sent, the last one decides.
  bool subscribed = false;
  for (const auto& sent : quilo_->requests()) {
    if (sent.path == "/api/v2/sync/subscriptions") {
      subscribed = sent.header("authorization") == "Bearer " + minted;
    }
  }
  EXPECT_TRUE(subscribed);

  // Asked again, the origin is provisioned.
  const auto again = invoke("sync_provisioning_request", json::object());
  ASSERT_TRUE(again);
  // The account now has a readable token that no engine has reported as refused, so the same
  // question gets the opposite answer.
  EXPECT_EQ((*again)["needed"], false);
  const std::string logged = commands_log_.text();
  // The token must not appear in any line captured during the whole run, including those of the
  // completion under this target.
  EXPECT_THAT(logged, ::testing::Not(::testing::HasSubstr(minted)));
  EXPECT_THAT(logged, ::testing::HasSubstr(
                          "info adopting a sync token minted from the web session host=127.0.0.1 "
                          "re_pair=false"));
}

TEST_F(BridgeCommandsTest, ArgumentsOfTheWrongTypeAreRefusedBeforeAnythingRuns) {
  use_accounts({account("primary")}, "primary");
  // Spoils one argument at a time: a wrong type, a missing key, a text in place of a list, and a
  // list with a wrong element. In the last case `{1}` becomes the JSON array [1], so the list
  // itself passes and its element is refused.
  const struct {
    json args;
    std::string error;
  } cases[] = {
      {{{"token", "t"}, {"deviceId", 7}},
       "invalid args `deviceId` for command `provision_from_session`: invalid type: integer "
       "`7`, expected a string"},
      {{{"deviceId", "d"}},
       "invalid args `token` for command `provision_from_session`: command provision_from_session "
       "missing required key token"},
      {{{"token", "t"}, {"deviceId", "d"}, {"scopes", "files:read"}},
       "invalid args `scopes` for command `provision_from_session`: invalid type: string "
       "\"files:read\", expected a sequence"},
      {{{"token", "t"}, {"deviceId", "d"}, {"scopes", {1}}},
       "invalid args `scopes` for command `provision_from_session`: invalid type: integer `1`, "
       "expected a string"},
  };
  for (const auto& c : cases) {
    const auto reply = invoke("provision_from_session", c.args);
    ASSERT_FALSE(reply) << c.args.dump();
    EXPECT_EQ(reply.error(), c.error);
  }
  // The body logs the adoption and the completion saves the settings, so no file and an empty log
  // show that neither was reached.
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_EQ(commands_log_.text(), "");
}

TEST_F(BridgeCommandsTest, ADeviceIdThatCannotNameAnAccountChangesNothing) {
  // Another deployment already holds a token, so the page's token would
  // become a new account named after the device id.
  auto other = account("other");
  other.api_base_url = "https://api.other.example/";
  use_accounts({other}, "other");
  // This stored token is what makes the hand-over ask for a new account. Without it the active
  // account would be paired in place and the device id would not have to serve as an account id.
  ASSERT_TRUE(settings::store_token(settings::secret_service_keychain(), "other", "token-other"));
  const auto reply = invoke("provision_from_session", {{"token", "t"}, {"deviceId", "../x"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "invalid account id");
  // The refusal comes before anything is saved or announced, and the account list keeps its single
  // entry.
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_TRUE(announced().empty());
  EXPECT_EQ(context_->settings.get().accounts.size(), 1U);
}

TEST_F(BridgeCommandsTest, APagesDeviceIdTakesNoAccountOver) {
  // Two accounts of other deployments hold tokens, the first one runs: the
  // page's token would become a new account named after its device id.
  auto primary = account("primary");
  primary.api_base_url = "https://api.other.example/";
  auto second = account("b2");
  second.api_base_url = "https://api.second.example/";
  use_accounts({second}, "b2");
  // Gives one of the accounts a live engine, so the test can also see that a refused hand-over
  // does not stop it.
  const auto running = open_active(primary);
  const auto& keychain = settings::secret_service_keychain();
  ASSERT_TRUE(settings::store_token(keychain, "primary", "token-primary"));
  ASSERT_TRUE(settings::store_token(keychain, "b2", "token-b2"));
  // The snapshot is compared as a whole after each attempt, so a change to any compared setting,
  // including the active account, would show.
  const auto before = context_->settings.get();

  // Covers the running account and the idle one. "B2" is refused although the existing id is "b2",
  // so a different letter case does not get around the check.
  for (const std::string device_id : {"PRIMARY", "primary", "B2"}) {
    const auto reply =
        invoke("provision_from_session", {{"token", "page-token"}, {"deviceId", device_id}});
    ASSERT_FALSE(reply) << device_id;
    EXPECT_EQ(reply.error(), "Ein Konto mit der Kennung „" +
                                 commands::account_id_for_device(device_id) +
                                 "“ ist bereits eingerichtet. Es wurde nichts geändert; um "
                                 "dieses Konto neu zu verbinden, bitte das bestehende Konto "
                                 "erneut koppeln.");
    EXPECT_EQ(context_->settings.get(), before) << device_id;
    EXPECT_FALSE(fs::exists(settings_file())) << device_id;
    // Both stored tokens must survive; the page's token would otherwise have replaced one of them
    // under the same id.
    EXPECT_EQ(settings::load_token(keychain, "primary").value(), "token-primary");
    EXPECT_EQ(settings::load_token(keychain, "b2").value(), "token-b2");
    EXPECT_FALSE(running.run_loop.ended()) << device_id;
    EXPECT_EQ(context_->accounts.get().size(), 1U) << device_id;
  }
  EXPECT_TRUE(announced().empty());
}

TEST_F(BridgeCommandsTest, TheHealNavigatesMainThroughTheDesktop) {
  use_accounts({account("primary")}, "primary");
  ASSERT_TRUE(
      settings::store_token(settings::secret_service_keychain(), "primary", quilo_->token()));

  // The login window gets a plain false and nothing reaches the desktop. It also starts no
  // cool-down, so the next call can go ahead without moving the clock.
  EXPECT_EQ(invoke("web_session_heal", json::object(), "login").value(), false);
  EXPECT_TRUE(desktop_.calls().empty());

  // Before main exists the shell's refusal is the rejection.
  const auto without = invoke("web_session_heal", json::object());
  // The service has already handed out a link at this point; it is the navigation that fails, and
  // its error is passed on instead of false.
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), "window main not found");

  // The refused attempt above started the cool-down. Exactly 30 s is enough, because a heal is
  // suppressed only while less than that has passed.
  clock_.advance(std::chrono::seconds(30));
  desktop_.add_window("main");
  const auto healed = invoke("web_session_heal", json::object());
  ASSERT_TRUE(healed) << healed.error();
  EXPECT_EQ(*healed, true);
  const auto calls = desktop_.calls();
  // The call from the login window left no record, so the successful navigation is the second and
  // last entry.
  ASSERT_EQ(calls.size(), 2U);
  // Only the start of the link is compared, as the rest is issued by the service for each login.
  EXPECT_THAT(calls[1],
              ::testing::StartsWith("navigate_main " + quilo_->base_url() + "auth/web-login/"));
}

}  // namespace
}  // namespace QuiloRuzorur::bridge
