// The web session's commands against a real AppContext in a temporary HOME,
// an in-memory keychain, real engines, and the fake Quilo service.
#include "quilo_ruzorur/web_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "log_capture.hpp"
#include "quilo_ruzorur/settings.hpp"
#include "quilo_ruzorur/token_store.hpp"
#include "worker.hpp"  // the engine's live status record
#include "zavo_state/paths.hpp"
#include "zavo_testing/fake_quilo.hpp"

namespace QuiloRuzorur::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandsLog;
using zavo_testing::quilo::FakeQuilo;
using zavo_testing::quilo::Fault;

// The host app.quilo.example recurs in the account URLs and the expected log lines below, so
// changing this address means changing those too.
constexpr const char* kPage = "https://app.quilo.example/files";

// The label is copied from entry.id, not from the parameter, which has already been moved from by
// then.
settings::AccountSettings account(std::string id, std::string base) {
  settings::AccountSettings entry;
  entry.id = std::move(id);
  entry.label = entry.id;
  entry.api_base_url = std::move(base);
  entry.sync_root = "/tmp/never-used";
  return entry;
}

// Fixture that wires the commands to test doubles through services_ and keeps what they record. A
// test calls use_settings first, since that creates context_, and only then run_engine, which
// registers into it. Tokens live in keychain_, outside the context, so they outlast a second
// use_settings call.
class WebSessionTest : public ::testing::Test {
 protected:
  WebSessionTest() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quilo-web-session-XXXXXX";
    // A fatal ASSERT contains a return statement that a constructor cannot hold, hence the
    // non-fatal ADD_FAILURE.
    if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);

    services_.origin_policy = OriginPolicy::Development;
    services_.load_token = [this](std::string_view id) {
      return settings::load_token(keychain_, id);
    };
    // The pairing commands' look-up, as they define it: host_label of each
    // account's base URL against the host, byte for byte.
    services_.find_account_by_host = [this](const auto& accounts, std::string_view host) {
      std::vector<std::pair<std::string, bool>> found;
      for (const auto& entry : accounts) {
        if (settings::host_label(entry.api_base_url) != host) continue;
        const auto token = settings::load_token(keychain_, entry.id);
        // The token is an optional inside a result, so both layers are tested: a failed keychain
        // read and an empty slot both count as having no token.
        found.emplace_back(entry.id, token && token->has_value());
      }
      return found;
    };
    services_.device_hostname = [] { return std::string("mac-test"); };
    // Stands in for the real completion step: it records the hand-over so that tests can count and
    // inspect it. The ordered JSON type keeps the keys in the order written, which matters because
    // replies are compared as dumped text.
    services_.complete_pairing = [this](const PairingHandOver& hand_over) -> WebReply {
      handed_over_.push_back(hand_over);
      return nlohmann::ordered_json{
          {"ok", true}, {"device_id", hand_over.device_id}, {"scopes", hand_over.scopes}};
    };
    // Cool-down time moves only when a test advances this clock, so no test has to sleep through
    // the 30 seconds.
    services_.clock = &clock_;
  }
  ~WebSessionTest() override {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    // Members are destroyed after this body, so context_ still exists while its folder is removed.
    fs::remove_all(home_, ignored);
  }

  // Replaces the whole context, so engines registered and cool-downs started in the previous one
  // are gone afterwards. The accounts and the active id must be in place before
  // apply_active_account derives the top-level fields from them.
  void use_settings(std::vector<settings::AccountSettings> accounts,
                    std::optional<std::string> active = std::nullopt) {
    settings::Settings loaded = settings::Settings::defaults();
    loaded.accounts = std::move(accounts);
    loaded.active_account = std::move(active);
    loaded.apply_active_account();
    context_ = std::make_unique<context::AppContext>(std::move(loaded));
  }

  void store_token(const std::string& id, const std::string& token) {
    // A fatal failure here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(settings::store_token(keychain_, id, token));
  }

  // Registers a running engine for `id` whose status says `auth_ok`.
  void run_engine(const std::string& id, bool auth_ok) {
    auto api = zavo_api::client::ApiClient::create("https://api.invalid/", "t").value();
    // The database name contains the account id, so two engines in one test do not share a file.
    auto store = zavo_state::store::Store::open(home_ / ("state-" + id + ".db")).value();
    auto engine = zavo_sync::engine::Engine::create(api, store, {}).first;
    // The flag is written straight into the status record, so a test gets an accepted or refused
    // token without any sync traffic to the unreachable API address.
    zavo_sync::engine::EngineWorker(engine).status_record().update([&](zavo_sync::engine::SyncStatus& s) { s.auth_ok = auth_ok; });
    context_->accounts.with([&](auto& accounts) {
      accounts.emplace(id, context::AccountRuntime{api, engine, store, {}});
    });
  }

  [[nodiscard]] settings::Settings current_settings() const { return context_->settings.get(); }

  fs::path home_;
  settings::MemoryKeychain keychain_;
  zavo_core::time::ManualClock clock_;
  WebSessionServices services_;
  std::vector<PairingHandOver> handed_over_;
  std::unique_ptr<context::AppContext> context_;
};

// ---- needed ----------------------------------------------------------------

TEST(ProvisioningNeeded, OnlyWhenNoEntryHasAWorkingToken) {
  using E = HostAccountState;
  // Each entry gives an id, whether a token is stored, and the engine's auth_ok, which is empty
  // when there is no engine. One entry with a token and an auth_ok other than false is enough to
  // make provisioning unnecessary. For a refused "a" beside "b" with a token and no engine, "b"
  // decides and the answer is false; an empty list gives true.
  const struct {
    std::vector<E> entries;
    bool needed;
  } cases[] = {
      {{}, true},
      {{E{"a", false, std::nullopt}}, true},
      {{E{"a", false, true}}, true},
      {{E{"a", true, false}}, true},
      {{E{"a", true, std::nullopt}}, false},  // a token, engine not started
      {{E{"a", true, true}}, false},
      {{E{"a", true, false}, E{"b", false, std::nullopt}}, true},
      {{E{"a", true, false}, E{"b", true, std::nullopt}}, false},
      {{E{"a", true, false}, E{"b", true, false}, E{"c", true, true}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provisioning_needed(c.entries), c.needed)
        << ::testing::PrintToString(c.entries.size());
  }
}

// ---- accounts_for_host and the provisioning request --------------------------

TEST_F(WebSessionTest, AccountsForHostMatchesPerHostInSettingsOrder) {
  // Accounts "a" and "b" share a host although "b" names port 8443, so ports do not take part in
  // the match. The parent domain and the dotted spelling are different hosts and must stay out of
  // the first result.
  use_settings({account("a", "https://app.quilo.example/api/"),
                account("parent", "https://quilo.example/"),
                account("b", "https://app.quilo.example:8443/"),
                account("c", "https://app.quilo.example./")});
  store_token("a", "token-a");
  run_engine("a", false);
  run_engine("b", true);  // an engine is read whether or not the account has a token
  EXPECT_THAT(accounts_for_host(*context_, "app.quilo.example", services_),
              ::testing::ElementsAre(HostAccountState{"a", true, false},
                                     HostAccountState{"b", false, true}));
  EXPECT_THAT(accounts_for_host(*context_, "app.quilo.example.", services_),
              ::testing::ElementsAre(HostAccountState{"c", false, std::nullopt}));
  EXPECT_TRUE(accounts_for_host(*context_, "other.example", services_).empty());
}

TEST_F(WebSessionTest, ProvisioningRequestAnswersInKeyOrderAndOnlyReads) {
  // The engine of "a" refuses its token, but "b" holds one and has no engine, so "b" alone makes
  // the expected answer needed=false.
  use_settings(
      {account("a", "https://app.quilo.example/"), account("b", "https://app.quilo.example/")});
  store_token("a", "token-a");
  store_token("b", "token-b");
  run_engine("a", false);
  const auto before = current_settings();
  const CommandsLog log;
  const auto reply = sync_provisioning_request(*context_, {"main", kPage}, services_);
  ASSERT_TRUE(reply) << reply.error();
  // Comparing the dumped text, not the parsed value, also pins the order of the keys.
  EXPECT_EQ(
      reply->dump(),
      R"({"needed":false,"device_os":"macos","device_hostname":"mac-test","app_version":"0.3.0"})");
  EXPECT_THAT(log.lines(),
              ::testing::ElementsAre("info bridge asked whether this origin needs a sync token "
                                     "host=app.quilo.example needed=false"));
  EXPECT_EQ(current_settings(), before);

  // A trailing dot is trusted, but its accounts are looked up under the dotted host.
  const auto dotted =
      sync_provisioning_request(*context_, {"main", "https://app.quilo.example./"}, services_);
  ASSERT_TRUE(dotted);
  // Both accounts are stored under the undotted host, so the look-up finds nothing and the answer
  // flips to true.
  EXPECT_EQ((*dotted)["needed"], true);

  EXPECT_EQ(
      sync_provisioning_request(*context_, {"login", "https://xquilo.example/"}, services_).error(),
      "untrusted origin");
  EXPECT_EQ(sync_provisioning_request(*context_, {"main", "about:blank"}, services_).error(),
            "caller has no host");
}

// ---- provision_from_session ----------------------------------------------------

struct ProvisionCase {
  // More than a label: the runner expects re_pair=true in the log exactly when the name starts
  // with "refused", so renaming a row can change what it checks.
  std::string name;
  std::vector<settings::AccountSettings> accounts;
  std::optional<std::string> active;
  std::vector<std::string> tokens;                    // accounts that hold one
  std::vector<std::pair<std::string, bool>> engines;  // running engines and their auth_ok
  // Absent and empty differ: with a hand-over, an absent list becomes the three default scopes,
  // while an empty list stays empty.
  std::optional<std::vector<std::string>> scopes;
  // Expected: no hand-over (a duplicate), or one with this flag.
  std::optional<bool> new_account;
  // Serves two checks: the scopes in the reply and, when there is a hand-over, the scopes passed
  // along in it.
  std::vector<std::string> reply_scopes;
  std::optional<std::string> active_after;
};

// The rows cover four outcomes. A working token on the page's host makes the call a duplicate,
// with no hand-over. A refused one is re-paired in place and its account becomes active. With no
// token on any account, the active account is paired. Otherwise a new account is requested, even
// if the host already has an account without a token.
TEST_F(WebSessionTest, ProvisioningDecisionTable) {
  const auto page = [](const char* id) { return account(id, "https://app.quilo.example/"); };
  const auto other = [](const char* id) { return account(id, "https://api.other.example/"); };
  const std::vector<std::string> defaults = {"files:read", "files:write", "files:lock"};
  const std::vector<ProvisionCase> cases = {
      {"duplicate: token and an authenticated engine",
       {page("a")},
       "a",
       {"a"},
       {{"a", true}},
       std::nullopt,
       std::nullopt,
       {},
       "a"},
      {"duplicate keeps the page's scopes",
       {page("a")},
       "a",
       {"a"},
       {{"a", true}},
       std::vector<std::string>{"x"},
       std::nullopt,
       {"x"},
       "a"},
      {"duplicate: token, no engine",
       {page("a")},
       "a",
       {"a"},
       {},
       std::nullopt,
       std::nullopt,
       {},
       "a"},
      {"refused token: re-paired in place",
       {other("o"), page("a")},
       "o",
       {"o", "a"},
       {{"a", false}},
       std::nullopt,
       false,
       defaults,
       "a"},
      {"fresh installation pairs the active account",
       {other("primary")},
       "primary",
       {},
       {},
       std::nullopt,
       false,
       defaults,
       "primary"},
      {"another deployment adds an account",
       {other("o")},
       "o",
       {"o"},
       {{"o", true}},
       std::nullopt,
       true,
       defaults,
       "o"},
      {"a token-less account of the host is not reused",
       {page("a"), other("o")},
       "o",
       {"o"},
       {},
       std::vector<std::string>{},
       true,
       {},
       "o"},
      {"one refused, one without engine: duplicate",
       {page("a"), page("b")},
       "a",
       {"a", "b"},
       {{"a", false}},
       std::nullopt,
       std::nullopt,
       {},
       "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keychain_.set_mode(settings::MemoryKeychain::Mode::Working);
    // The keychain outlives each row, so tokens left by earlier rows under the same ids have to go
    // first. Leftovers under other ids do no harm, because tokens are looked up by the ids of the
    // current accounts.
    for (const auto& entry : c.accounts) settings::delete_token(keychain_, entry.id);
    handed_over_.clear();
    use_settings(c.accounts, c.active);
    for (const auto& id : c.tokens) store_token(id, "token-" + id);
    for (const auto& [id, ok] : c.engines) run_engine(id, ok);
    // Created after the setup, so only lines written by the call under test and later are
    // compared.
    const CommandsLog log;

    const auto reply = provision_from_session(
        *context_, {"main", kPage}, SessionToken{"minted-secret", "DEV1", c.scopes}, services_);
    ASSERT_TRUE(reply) << reply.error();
    // The same shape is expected on both paths, so a page cannot tell a duplicate from a real
    // pairing by the reply's keys.
    EXPECT_EQ(reply->dump(), nlohmann::ordered_json(
                                 {{"ok", true}, {"device_id", "DEV1"}, {"scopes", c.reply_scopes}})
                                 .dump());
    EXPECT_EQ(current_settings().active_account, c.active_after);
    // This asks whether the optional is empty, not whether the flag is false. A row with
    // new_account false still expects a hand-over and takes the else branch.
    if (!c.new_account) {
      EXPECT_TRUE(handed_over_.empty());
      EXPECT_THAT(log.lines(), ::testing::ElementsAre("info origin already provisioned — ignoring "
                                                      "duplicate call host=app.quilo.example"));
    } else {
      ASSERT_EQ(handed_over_.size(), 1U);
      EXPECT_EQ(handed_over_[0].api_base_url, "https://app.quilo.example");
      EXPECT_EQ(handed_over_[0].token, "minted-secret");
      EXPECT_EQ(handed_over_[0].device_id, "DEV1");
      EXPECT_EQ(handed_over_[0].scopes, c.reply_scopes);
      EXPECT_EQ(handed_over_[0].new_account, *c.new_account);
      const bool re_pair = c.name.starts_with("refused");
      EXPECT_THAT(log.lines(),
                  ::testing::ElementsAre("info adopting a sync token minted from the web session "
                                         "host=app.quilo.example re_pair=" +
                                         std::string(re_pair ? "true" : "false")));
    }
    // The minted token is "minted-secret", so a log line that contained it would be caught by this
    // substring.
    for (const auto& line : log.lines())
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("secret")));
  }
}

TEST_F(WebSessionTest, ARePairSavesTheSwitchedActiveAccountBeforeTheHandOver) {
  use_settings(
      {account("o", "https://api.other.example/"), account("a", "https://app.quilo.example/")},
      "o");
  store_token("a", "token-a");
  run_engine("a", false);
  ASSERT_TRUE(
      provision_from_session(*context_, {"main", kPage}, {"t", "D", std::nullopt}, services_));
  // Reads the file back from disk, because the in-memory settings would look right even if nothing
  // had been saved. The base URL must change together with the active id, from the address of "o"
  // to that of "a".
  const auto saved = settings::Settings::load(settings::settings_file_path());
  EXPECT_EQ(saved.active_account, "a");
  EXPECT_EQ(saved.api_base_url, "https://app.quilo.example/");

  // A settings folder that cannot be written: the save's text, no hand-over.
  handed_over_.clear();
  // The first half switched the active account to "a", so a new context starts again from "o". The
  // token of "a" is still in the keychain and need not be stored again.
  use_settings(
      {account("o", "https://api.other.example/"), account("a", "https://app.quilo.example/")},
      "o");
  run_engine("a", false);
  const fs::path folder = settings::settings_file_path().parent_path();
  fs::remove_all(folder);
  // A regular file now has the folder's name, so nothing can be created beneath it. Unlike removed
  // permissions, this also stops a process running as root. The temporary stream closes at the end
  // of the statement, before the call.
  std::ofstream(folder.string()) << "in the way";
  const auto reply =
      provision_from_session(*context_, {"main", kPage}, {"t", "D", std::nullopt}, services_);
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().empty());
  EXPECT_TRUE(handed_over_.empty());
}

TEST_F(WebSessionTest, ProvisioningRefusesUntrustedPagesAndPassesCompletionErrorsOn) {
  use_settings({account("primary", "https://api.other.example/")}, "primary");
  const CommandsLog log;
  EXPECT_EQ(provision_from_session(*context_, {"main", "http://app.quilo.example/"},
                                   {"t", "D", std::nullopt}, services_)
                .error(),
            "untrusted origin");
  // The first refusal came from plain http on a service host, which fails under either policy. The
  // loopback page would pass in development, so the policy has to change first.
  services_.origin_policy = OriginPolicy::Release;
  EXPECT_EQ(provision_from_session(*context_, {"main", "http://127.0.0.1:8787/"},
                                   {"t", "D", std::nullopt}, services_)
                .error(),
            "untrusted origin");
  EXPECT_TRUE(handed_over_.empty());
  EXPECT_EQ(log.lines().size(), 2U);

  // The policy is still Release here, but kPage is a service address and trusted in both. No
  // account has a token, so the call gets as far as completion and its error text must come back
  // unchanged.
  services_.complete_pairing = [](const PairingHandOver&) -> WebReply {
    return tl::unexpected(std::string("active account missing"));
  };
  EXPECT_EQ(provision_from_session(*context_, {"main", kPage}, {"t", "D", std::nullopt}, services_)
                .error(),
            "active account missing");
}

// ---- web_session_heal ----------------------------------------------------------

class HealTest : public WebSessionTest {
 protected:
  // Sets up the case in which healing succeeds: the page and the one account share the fake
  // service's host, and the stored token is the one the service accepts. Tests then change a
  // single part of this. The base URL ends in a slash, so "files" is appended without one.
  HealTest() {
    quilo_ = FakeQuilo::start().value();
    page_ = quilo_->base_url() + "files";
    use_settings({account("primary", quilo_->base_url())}, "primary");
    store_token("primary", quilo_->token());
    navigate_ = [this](const std::string& url) -> zavo_core::Result<void> {
      navigations_.push_back(url);
      return {};
    };
  }

  // Reads page_, navigate_ and services_ at the time of the call, so a test can reassign them
  // between two calls.
  WebReply heal(const std::string& label = "main") {
    return web_session_heal(*context_, {label, page_}, navigate_, services_);
  }
  // Counts the entries in the context's cool-down table; a size of 0 shows that a call was turned
  // away before it started a cool-down.
  [[nodiscard]] std::size_t cooldowns() const {
    return context_->heal_cooldowns.with([](const auto& table) { return table.size(); });
  }

  std::unique_ptr<FakeQuilo> quilo_;
  std::string page_;
  NavigateMain navigate_;
  std::vector<std::string> navigations_;
};

TEST_F(HealTest, SendsMainToAFreshSignInLink) {
  const CommandsLog log;
  const auto reply = heal();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, true);
  ASSERT_EQ(navigations_.size(), 1U);
  EXPECT_THAT(navigations_[0], ::testing::StartsWith(quilo_->base_url() + "auth/web-login/"));
  // A JSON null redirect shows up as an empty string in the fake's list, so the request body is
  // checked separately below.
  EXPECT_THAT(quilo_->web_login_redirects(), ::testing::ElementsAre("")) << "redirect null";
  const auto request = quilo_->requests().back();
  EXPECT_EQ(request.body, R"({"redirect":null})");
  EXPECT_EQ(request.header("authorization"), "Bearer " + quilo_->token());
  EXPECT_THAT(log.lines(), ::testing::ElementsAre(
                               "info web session healed from the device token host=127.0.0.1"));
}

TEST_F(HealTest, ServiceAnswersThatEndInFalseOrARejection) {
  // Valid JSON whose link lacks a scheme and host; such a link is rejected as a bad URL and not
  // resolved against the service's address.
  const std::string link_path = R"({"data":{"login_url":"/auth/web-login/x","expires_at":null}})";
  const struct {
    const char* name;
    Fault fault;
    std::optional<std::string> rejection_prefix;  // none: the answer is false
    std::string log_prefix;
  } cases[] = {
      {"401", Fault{.status = 401u, .body = R"({"message":"Unauthenticated."})"}, std::nullopt,
       "warning device token rejected during heal — sign-in required host=127.0.0.1"},
      {"500", Fault{.status = 500u, .body = "{}"}, std::nullopt,
       "warning web-session heal failed: "},
      {"unparsable", Fault{.status = 200u, .body = "<html>"}, std::nullopt,
       "warning web-session heal failed: "},
      {"bare path", Fault{.status = 200u, .body = link_path}, std::string("bad url"), ""},
      {"javascript link",
       Fault{.status = 200u, .body = R"js({"data":{"login_url":"javascript:alert(1)"}})js"},
       std::string("bad url"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row left a cool-down behind, and without this step the next row would be
    // suppressed before it reached the service. Advancing by exactly the cool-down is enough, as
    // its end is inclusive.
    clock_.advance(kHealCooldown);
    navigations_.clear();
    Fault fault = c.fault;
    fault.path_prefix = "/api/v2/devices/web-login";
    quilo_->inject(fault);
    const CommandsLog log;
    const auto reply = heal();
    if (c.rejection_prefix) {
      ASSERT_FALSE(reply);
      EXPECT_THAT(reply.error(), ::testing::StartsWith(*c.rejection_prefix));
      // A bad link is reported to the caller as an error and leaves no log line; the failures in
      // the other branch do the reverse, answering false and logging a warning.
      EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
    } else {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(*reply, false);
      ASSERT_EQ(log.lines().size(), 1U);
      EXPECT_THAT(log.lines()[0], ::testing::StartsWith(c.log_prefix));
      EXPECT_THAT(log.lines()[0], ::testing::EndsWith("host=127.0.0.1"));
    }
    EXPECT_TRUE(navigations_.empty());
    // Whatever the outcome, the next call within 30 s is suppressed.
    EXPECT_EQ(heal(), false);
  }
}

TEST_F(HealTest, AClosedPortIsAFailureNotARejection) {
  // With the server stopped, the request fails at the connection and there is no status code to
  // judge. The page still gets a plain false, and the cause goes to the log.
  quilo_->stop();
  const CommandsLog log;
  EXPECT_EQ(heal(), false);
  ASSERT_EQ(log.lines().size(), 1U);
  EXPECT_THAT(log.lines()[0], ::testing::StartsWith("warning web-session heal failed: network"));
}

TEST_F(HealTest, ServesOnlyMainAndTrustedPages) {
  const CommandsLog log;
  // Another window's label gets false without an error, a log line or a cool-down, although its
  // page is trusted.
  EXPECT_EQ(heal("login"), false);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(cooldowns(), 0U);

  page_ = "https://xquilo.example/";
  EXPECT_EQ(heal().error(), "untrusted origin");
  EXPECT_EQ(cooldowns(), 0U);

  services_.origin_policy = OriginPolicy::Release;
  page_ = quilo_->base_url();
  EXPECT_EQ(heal().error(), "untrusted origin");
  services_.origin_policy = OriginPolicy::Development;
  // This call can succeed only because none of the three before it started a cool-down. The single
  // request counted next shows that they did not reach the service either.
  EXPECT_EQ(heal(), true) << "a refused call starts no cool-down";
  EXPECT_TRUE(quilo_->requests().size() == 1U);
}

TEST_F(HealTest, TheCooldownHoldsUntilThirtySeconds) {
  EXPECT_EQ(heal(), true);
  // 29.9 seconds is still inside the cool-down; the 100 milliseconds added later make exactly 30,
  // and at that point a heal is allowed again.
  clock_.advance(std::chrono::milliseconds(29'900));
  const CommandsLog log;
  EXPECT_EQ(heal(), false);
  EXPECT_THAT(log.lines(),
              ::testing::ElementsAre("info web-session heal suppressed (cooldown) host=127.0.0.1"));
  clock_.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(heal(), true);
  EXPECT_EQ(navigations_.size(), 2U);
}

TEST_F(HealTest, AFailedHealAndAnAccountlessOneStartTheCooldownToo) {
  // The only account now belongs to another host, while page_ still points at the fake service, so
  // the look-up by host finds nothing.
  use_settings({account("other", "https://api.other.example/")});
  const CommandsLog log;
  EXPECT_EQ(heal(), false);
  EXPECT_THAT(log.lines(), ::testing::ElementsAre("info no provisioned account for this origin — "
                                                  "not healing host=127.0.0.1"));
  EXPECT_EQ(cooldowns(), 1U);
  // Ten seconds is less than the 30 of the cool-down, so the second call is suppressed before the
  // accounts are looked at again.
  clock_.advance(std::chrono::seconds(10));
  EXPECT_EQ(heal(), false);
  EXPECT_THAT(log.lines().back(), ::testing::HasSubstr("suppressed (cooldown)"));
}

TEST_F(HealTest, OfTwoRacingCallsExactlyOneProceeds) {
  // The service is slow, so the second call arrives while the first waits.
  quilo_->inject(
      Fault{.path_prefix = "/api/v2/devices/web-login", .delay = std::chrono::milliseconds(200)});
  // Each thread writes only its own reply, and both are read after the joins, so they need no
  // lock.
  WebReply first, second;
  std::thread a([&] { first = heal(); });
  std::thread b([&] { second = heal(); });
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  // Holds only if exactly one reply is true. With true and false both sides are true, with false
  // and true both are false; two equal replies make the sides differ and fail the check.
  EXPECT_EQ(*first == true, *second == false) << first->dump() << " " << second->dump();
  EXPECT_EQ(navigations_.size(), 1U);
}

TEST_F(HealTest, TheFirstAccountOfTheHostWithATokenIsUsed) {
  // "none" has the same host and comes first but holds no token, so it must be skipped. Its base
  // URL has an extra path segment, so the request path checked below shows which account was used.
  use_settings(
      {account("none", quilo_->base_url() + "elsewhere/"), account("primary", quilo_->base_url())});
  EXPECT_EQ(heal(), true);
  EXPECT_EQ(quilo_->requests().back().path, "/api/v2/devices/web-login");
}

TEST_F(HealTest, ARefusedNavigationRejectsWithTheShellsText) {
  // The service still answers with a good link here; only the last step fails. That gives the
  // caller an error with the shell's text, not the false used for service failures.
  navigate_ = [](const std::string&) -> zavo_core::Result<void> {
    return tl::unexpected(
        zavo_core::ErrorChain(zavo_core::error::Error::other("window main is closed")));
  };
  EXPECT_EQ(heal().error(), "window main is closed");
}

}  // namespace
}  // namespace QuiloRuzorur::commands
