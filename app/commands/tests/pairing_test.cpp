// Pairing against the fake Quilo service with real settings and token files
// in a temporary HOME, real engines with their run loops, and a recording
// desktop (the paired event and the main window).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "quilo_ruzorur/commands/accounts.hpp"
#include "quilo_ruzorur/commands/pairing.hpp"
#include "quilo_ruzorur/commands/testing/recording_desktop.hpp"
#include "quilo_ruzorur/token_store.hpp"
#include "zavo_testing/gate.hpp"

namespace QuiloRuzorur::commands::testing {
namespace {

using zavo_testing::quilo::Fault;

// The fixture runs pairings through both entry points: pair() covers the whole path including the
// exchange of the code, while some tests call complete_pairing directly with a token and device id
// and so skip that request.
class PairingTest : public CommandsTest {
 protected:
  PairingTest() { services_ = pairing_services(desktop_, settings::secret_service_keychain()); }

  zavo_core::Result<ProvisionResult> pair(PairDeviceArgs args) {
    return pair_device(*context_, services_, std::move(args));
  }

  // The payloads of the paired events, in order.
  [[nodiscard]] std::vector<std::string> announced() const {
    std::vector<std::string> payloads;
    const std::string prefix = "emit zavo://paired ";
    for (const auto& line : desktop_.calls()) {
      if (line.starts_with(prefix)) {
        payloads.push_back(nlohmann::json::parse(line.substr(prefix.size())).get<std::string>());
      }
    }
    return payloads;
  }

  // The path must match exactly, so the subscription request that follows a pairing is not counted
  // here.
  [[nodiscard]] std::vector<zavo_testing::Request> pair_requests() const {
    std::vector<zavo_testing::Request> found;
    for (const auto& request : quilo_->requests()) {
      if (request.path == "/api/v2/devices/pair") found.push_back(request);
    }
    return found;
  }

  // The settings as the file holds them.
  [[nodiscard]] static Settings saved() { return Settings::load(settings_file()); }

  // The two captures are separate so that a test can require silence from the commands while the
  // settings log holds the keychain warning.
  LogCapture commands_log_{"QuiloRuzorur::commands"};
  LogCapture settings_log_{"QuiloRuzorur::settings"};
  // Declared before services_, which is built from it, so it is constructed first and destroyed
  // last.
  RecordingDesktop desktop_;
  PairingServices services_;
};

TEST_F(PairingTest, ACodeWithWhiteSpacePairsANewAccountAndStartsIt) {
  // Fixes the host name that ends up in the request body, which is compared as exact text below.
  ScopedEnv host("HOSTNAME", "werkbank");
  quilo_->add_pairing_code("123456");

  auto result = pair({.code = " 123456\n", .new_account = true});

  ASSERT_TRUE(result) << result.error().full_text();
  ASSERT_EQ(quilo_->devices().size(), 1U);
  const auto device = quilo_->devices().front();
  const std::string id = account_id_for_device(device.id);
  // If the two spellings were equal, the later checks could not tell whether the lower-cased id or
  // the id as sent was used in each place.
  ASSERT_NE(id, device.id) << "the fake's device ids are upper-case ULIDs";

  // The request: exact body, no credentials.
  const auto sent = pair_requests();
  ASSERT_EQ(sent.size(), 1U);
  // The code has lost its leading space and trailing newline. The comparison is on text, so the
  // order of the members counts too.
  EXPECT_EQ(sent[0].body, R"({"code":"123456","device_os":"macos","device_hostname":"werkbank",)"
                          R"("app_version":"0.3.0"})");
  EXPECT_EQ(sent[0].header("authorization"), std::nullopt);

  // The answer and the announcement keep the id as the service sent it.
  EXPECT_EQ(provision_result_json(*result).dump(),
            R"({"ok":true,"device_id":")" + device.id +
                R"(","scopes":["files:read","files:write","sync"]})");
  // The vector fixes the order as well: the event goes out before the main window opens, and
  // nothing else reaches the desktop.
  EXPECT_EQ(desktop_.calls(), (std::vector<std::string>{"emit zavo://paired \"" + device.id + "\"",
                                                        "open_main_window"}));

  // The settings file: the new account, active, named after the host.
  const Settings file = saved();
  ASSERT_EQ(file.accounts.size(), 1U);
  const AccountSettings& account = file.accounts[0];
  EXPECT_EQ(account.id, id);
  // The host of the base URL without its port; the same text names the sync folder below.
  EXPECT_EQ(account.label, "127.0.0.1");
  EXPECT_EQ(account.api_base_url, quilo_->base_url());
  EXPECT_EQ(account.sync_root, zavo_state::paths::default_sync_root() / "127.0.0.1");
  EXPECT_EQ(account.poll_interval_secs, 60U);
  EXPECT_EQ(account.mappings, (std::vector<SyncMapping>{{.id = "default",
                                                         .folder_id = std::nullopt,
                                                         .folder_display_path = "Alle Dateien",
                                                         .local_path = account.sync_root}}));
  EXPECT_FALSE(account.paused);
  EXPECT_EQ(file.active_account, id);
  // The top-level folder mirrors that of the active account.
  EXPECT_EQ(file.sync_root, account.sync_root);
  EXPECT_EQ(context_->settings.get(), file);

  // The token: with no secret service, the fallback file, owner-only.
  const fs::path token_file = app_dir() / ("token-" + id);
  EXPECT_EQ(read_file(token_file), device.token);
  struct stat info {};
  ASSERT_EQ(::stat(token_file.c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions: 0600 is read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  EXPECT_NE(settings_log_.text().find("warning keychain write failed; token stored in fallback"),
            std::string::npos);
  // The warning about the fallback must not carry the token itself into the log.
  EXPECT_EQ(settings_log_.text().find(device.token), std::string::npos);

  // The service's default subscription: the whole account.
  const auto subscriptions = quilo_->subscriptions();
  ASSERT_EQ(subscriptions.size(), 1U);
  EXPECT_EQ(subscriptions[0].folder_ulid, std::nullopt);
  EXPECT_TRUE(subscriptions[0].include_subfolders);

  // A running engine, active, with its domain and watcher under way.
  const auto runtimes = context_->accounts.get();
  ASSERT_EQ(runtimes.size(), 1U);
  ASSERT_EQ(runtimes.count(id), 1U);
  EXPECT_FALSE(runtimes.at(id).run_loop.ended());
  ASSERT_TRUE(context_->active_engine.get().has_value());
  EXPECT_TRUE(context_->active_store.get().has_value());
  EXPECT_TRUE(context_->active_api.get()->has_token());
  EXPECT_EQ(runtime_->pending_timers(), 1U);  // the database watcher
  // The queued work has to run before the port is looked at, since the domain registration is
  // checked as a result of it.
  runtime_->run_queued();
  EXPECT_EQ(port_->calls(),
            (std::vector<context::testing::PortCall>{{"register", id, "127.0.0.1"}}));
  EXPECT_EQ(commands_log_.text(), "");
}

TEST_F(PairingTest, RepairingARunningAccountLeavesOneRuntimeAndEndsTheOldLoop) {
  quilo_->add_pairing_code("111111");
  quilo_->add_pairing_code("222222");
  ASSERT_TRUE(pair({.code = "111111", .new_account = true}));
  const std::string id = *context_->settings.get().active_account;
  // A copy taken before the second pairing, because the map's entry is replaced by then and the
  // old loop could no longer be asked whether it ended.
  const AccountRuntime first = context_->accounts.get().at(id);
  const std::size_t watchers = runtime_->pending_timers();

  // Without new_account the pairing updates the active account, and the label given here is not
  // taken over.
  auto again = pair({.code = "222222", .label = "ignored"});

  ASSERT_TRUE(again) << again.error().full_text();
  const auto runtimes = context_->accounts.get();
  ASSERT_EQ(runtimes.size(), 1U);
  EXPECT_TRUE(first.run_loop.ended());
  EXPECT_FALSE(runtimes.at(id).run_loop.ended());
  EXPECT_EQ(runtime_->pending_timers(), watchers) << "still one watcher for the account";
  // Updated in place: same id and label, the second device's token.
  const Settings file = saved();
  ASSERT_EQ(file.accounts.size(), 1U);
  EXPECT_EQ(file.accounts[0].id, id);
  EXPECT_EQ(file.accounts[0].label, "127.0.0.1");
  // The file keeps the name made from the first device's id, although its content now belongs to
  // the second device.
  EXPECT_EQ(read_file(app_dir() / ("token-" + id)), quilo_->devices().back().token);
  EXPECT_EQ(announced().size(), 2U);
}

TEST_F(PairingTest, WithoutTheAccountToUpdateNoCodeIsSpent) {
  quilo_->add_pairing_code("123456");
  const Settings before = context_->settings.get();

  // Two ways to have nothing to update: no active id at all, and an active id that matches no
  // account.
  for (const std::optional<std::string>& active :
       {std::optional<std::string>(), std::optional<std::string>("gone")}) {
    context_->settings.with([&](Settings& settings) { settings.active_account = active; });
    auto result = pair({.code = "123456"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "active account missing");
  }

  // The account is looked up before the exchange, so the code never reaches the service and can
  // still be used.
  EXPECT_TRUE(pair_requests().empty());
  EXPECT_FALSE(fs::exists(settings_file()));
  // The loop itself left "gone" as the active id; it is cleared so that the comparison shows just
  // what the pairings changed.
  context_->settings.with([](Settings& settings) { settings.active_account.reset(); });
  EXPECT_EQ(context_->settings.get(), before);
}

TEST_F(PairingTest, BadBaseUrlsAreRefusedBeforeAnythingIsSent) {
  for (const std::string base : {"", "no url"}) {
    auto result = pair({.code = "123456", .api_base_url = base, .new_account = true});
    ASSERT_FALSE(result);
    // rfind with position 0 can match at the start alone, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(result.error().text().rfind("bad url: ", 0), 0U) << result.error().text();
  }
  // Looks at every request, not just those to the pairing path, so a stray call of another kind
  // would fail too.
  EXPECT_TRUE(quilo_->requests().empty());
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(PairingTest, AnUnreadableReplyIsTheJsonErrorAndExtraMembersAreIgnored) {
  // Nothing, white space, and valid JSON that lacks the "data" envelope. The status is 201 in each
  // round, so it is the body that gets the reply refused.
  for (const std::string body : {"", "  \n", "{\"token\":\"t\"}"}) {
    quilo_->inject(Fault{
        .method = "POST", .path_prefix = "/api/v2/devices/pair", .status = 201, .body = body});
    auto result = pair({.code = "123456", .new_account = true});
    ASSERT_FALSE(result) << body;
    // typed() can be null for an error without a type, so this has to hold before the next line
    // dereferences it.
    ASSERT_NE(result.error().typed(), nullptr) << result.error().text();
    EXPECT_TRUE(result.error().typed()->is<zavo_core::error::Error::Json>()) << body;
  }
  EXPECT_FALSE(fs::exists(settings_file()));

  // This reply has the envelope the loop's last body lacked, plus a "meta" member that must not
  // disturb the parsing.
  quilo_->inject(
      Fault{.method = "POST",
            .path_prefix = "/api/v2/devices/pair",
            .status = 201,
            .body = R"({"data":{"token":"tok","device":{"id":"D1","name":"n","device_os":"macos",)"
                    R"("device_hostname":"h","scopes":["files:read"]}},"meta":{"extra":true}})"});
  auto result = pair({.code = "123456", .new_account = true});
  ASSERT_TRUE(result) << result.error().full_text();
  EXPECT_EQ(result->device_id, "D1");
  // The result keeps "D1" as sent, while the token file is named after the lower-cased account id.
  EXPECT_EQ(read_file(app_dir() / "token-d1"), "tok");
}

TEST_F(PairingTest, AFailedDefaultSubscriptionOnlyWarns) {
  quilo_->add_pairing_code("123456");
  // Matching on PUT and the subscription path lets the pairing POST through, so the failure
  // strikes after the code has been exchanged.
  quilo_->inject(
      Fault{.method = "PUT", .path_prefix = "/api/v2/sync/subscriptions", .status = 500});

  auto result = pair({.code = "123456", .new_account = true});

  ASSERT_TRUE(result) << result.error().full_text();
  EXPECT_TRUE(result->ok);
  // The captured text must begin with this warning, so no other line from the commands may come
  // before it.
  EXPECT_EQ(commands_log_.text().rfind("warning default subscription failed: ", 0), 0U)
      << commands_log_.text();
  EXPECT_EQ(context_->accounts.get().size(), 1U);
}

TEST_F(PairingTest, AFailedSaveLeavesTheSettingsAsTheyWereAndStoresNoToken) {
  quilo_->add_pairing_code("123456");
  break_settings_file();
  // Taken after the file is broken, so the comparison below covers the pairing alone.
  const Settings before = context_->settings.get();

  auto result = pair({.code = "123456", .new_account = true});

  ASSERT_FALSE(result);
  EXPECT_EQ(context_->settings.get(), before);
  // The service already knows the device, because the code is exchanged before the save. Its id
  // gives the name the token file would have had.
  const std::string id = account_id_for_device(quilo_->devices().at(0).id);
  EXPECT_FALSE(fs::exists(app_dir() / ("token-" + id)));
  EXPECT_TRUE(context_->accounts.get().empty());
  EXPECT_TRUE(announced().empty());
  // The save comes before the token, the engine, the announcement and the subscription, so when it
  // fails none of these may have happened.
  EXPECT_TRUE(quilo_->subscriptions().empty());
}

// The service's pair reply with the device id and token given.
Fault pair_reply(const std::string& device_id, const std::string& token) {
  // Building the body with the JSON library escapes whatever id a test passes in, including an
  // empty one or one with slashes. Nested pairs that start with a string become object members;
  // the scopes are an explicit empty array.
  return Fault{.method = "POST",
               .path_prefix = "/api/v2/devices/pair",
               .status = 201,
               .body = nlohmann::json{{"data",
                                       {{"token", token},
                                        {"device",
                                         {{"id", device_id},
                                          {"name", "n"},
                                          {"device_os", "macos"},
                                          {"device_hostname", "h"},
                                          {"scopes", nlohmann::json::array()}}}}}}
                           .dump()};
}

// Two paired accounts, each running, the second active; every check below
// expects them exactly so.
class TwoAccountsPairingTest : public PairingTest {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can index both
  // accounts and both tokens without checking again.
  void SetUp() override {
    quilo_->add_pairing_code("111111");
    quilo_->add_pairing_code("222222");
    ASSERT_TRUE(pair({.code = "111111", .new_account = true}));
    ASSERT_TRUE(pair({.code = "222222", .new_account = true}));
    // Taken after both pairings, so it holds the finished state that later comparisons go back to.
    before_ = context_->settings.get();
    ASSERT_EQ(before_.accounts.size(), 2U);
    for (const auto& account : before_.accounts) {
      tokens_.push_back(read_file(app_dir() / ("token-" + account.id)));
    }
  }

  // Compares memory, file, tokens, runtimes and announcements with the state after SetUp; step
  // names the case in the messages. It may be called repeatedly, since its one change is to the
  // engine's own poll interval and not to the settings compared here.
  void expect_as_before(const std::string& step) {
    EXPECT_EQ(context_->settings.get(), before_) << step;
    EXPECT_EQ(saved(), before_) << step;
    for (std::size_t i = 0; i < before_.accounts.size(); ++i) {
      EXPECT_EQ(read_file(app_dir() / ("token-" + before_.accounts[i].id)), tokens_[i]) << step;
    }
    const auto runtimes = context_->accounts.get();
    EXPECT_EQ(runtimes.size(), 2U) << step;
    for (const auto& [id, runtime] : runtimes) EXPECT_FALSE(runtime.run_loop.ended()) << id;
    // The active slot still holds the active account's engine: a mapping
    // change reaches that engine and no other.
    const auto active = context_->active_engine.get();
    // A fatal failure here returns from this helper, not from the test that called it; it guards
    // the dereferences below.
    ASSERT_TRUE(active) << step;
    // One more than the current value is a value the engine does not have yet, so each call proves
    // the link anew: 60 becomes 61, then 62 on the next call.
    const std::uint64_t marked = active->settings().poll_interval_secs + 1;
    active->update_settings([&](auto& engine) { engine.poll_interval_secs = marked; });
    // Reads the mark back through the runtime map. A restarted or swapped engine left in the
    // active slot would take the mark while the map's engine kept its old value.
    EXPECT_EQ(runtimes.at(*before_.active_account).engine.settings().poll_interval_secs, marked)
        << step;
    // Both announcements come from SetUp; a refused or failed pairing must not add a third.
    EXPECT_EQ(announced().size(), 2U) << step;
  }

  // A test that changes the settings on purpose has to bring this up to date before it compares
  // again.
  Settings before_;
  // Index i belongs to before_.accounts[i], so the two must stay in the same order.
  std::vector<std::string> tokens_;
};

TEST_F(TwoAccountsPairingTest, ANewAccountWhoseIdIsTakenInAnyCaseIsRefused) {
  const std::string first_device = quilo_->devices().at(0).id;
  const std::string first = before_.accounts[0].id;
  const std::string second = before_.accounts[1].id;
  ASSERT_NE(first, first_device);
  // The inactive account's id as the service sent it, the same id lower-cased, and the active
  // account's id as sent. All three must collide, because ids are compared after lower-casing.
  for (const std::string& device_id : {first_device, first, quilo_->devices().at(1).id}) {
    // A token unlike the stored ones, so an overwritten token file would show in expect_as_before.
    quilo_->inject(pair_reply(device_id, "taker-token"));
    auto result = pair({.code = "999999", .new_account = true});
    ASSERT_FALSE(result) << device_id;
    // The message names the lower-cased id, whichever spelling the service sent.
    EXPECT_EQ(result.error().text(),
              "Ein Konto mit der Kennung „" + account_id_for_device(device_id) +
                  "“ ist bereits eingerichtet. Es wurde nichts geändert; um dieses Konto neu "
                  "zu verbinden, bitte das bestehende Konto erneut koppeln.");
    expect_as_before(device_id);
  }
  EXPECT_EQ(*context_->settings.get().active_account, second);
}

TEST_F(TwoAccountsPairingTest, ACompletionFailingAfterItsSavePutsSettingsTokensAndEnginesBack) {
  // "NEWDEV" below becomes the account id "newdev", which names both the token file and the
  // database.
  const fs::path token_file = app_dir() / "token-newdev";
  const fs::path database = settings::state_db_path("newdev").value();
  const struct {
    std::string step;
    fs::path blocked;  // a folder where the step writes its file
  } cases[] = {{"token store", token_file}, {"account start", database}};
  for (const auto& c : cases) {
    // A folder at the file's path makes writing the file fail, and the entry inside it keeps a
    // plain remove from clearing the folder away.
    fs::create_directories(c.blocked / "keep");
    quilo_->inject(pair_reply("NEWDEV", "new-token"));
    auto result = pair({.code = "999999", .new_account = true});
    ASSERT_FALSE(result) << c.step;
    expect_as_before(c.step);
    // Asks for a regular file rather than for existence, because in the first case the blocking
    // folder itself sits at this path.
    EXPECT_FALSE(fs::is_regular_file(token_file)) << c.step;
    // Clears the way for the next case; otherwise the second pairing would already fail at the
    // token store and never reach the account start.
    fs::remove_all(c.blocked);
  }
}

// A service that holds every request at its gate until the test opens it,
// so that the test acts while a pairing waits for its default subscription.
class HeldService {
 public:
  HeldService() {
    // The handler blocks at the gate and then answers 500. A failed default subscription is no
    // more than a warning, so the pairing goes on from there to the account start.
    server_ = zavo_testing::HttpServer::start([this](const zavo_testing::Request&) {
                gate_.enter();
                return zavo_testing::Response::json(500, R"({"message":"held"})");
              }).value();
  }
  // The gate opens first so that a request still held can finish before the server is stopped,
  // also when a test ends early.
  ~HeldService() {
    gate_.open();
    server_->stop();
  }
  [[nodiscard]] std::string base_url() const { return server_->base_url(); }
  // Returns once one request is inside the gate, or false if none arrives; callers must check the
  // result before they act on the held state.
  [[nodiscard]] bool wait_for_request() { return gate_.wait_until_inside(1); }
  void open() { gate_.open(); }

 private:
  // The handler uses the gate, so it is declared before the server and outlives it.
  zavo_testing::Gate gate_{kGenerousWait};
  std::unique_ptr<zavo_testing::HttpServer> server_;
};

TEST_F(TwoAccountsPairingTest, APauseSavedWhileAFailingPairingWaitsStays) {
  const struct {
    std::string name;
    bool new_account;
    std::size_t paused;  // the account paused while the pairing waits
  } cases[] = {{"new account", true, 0}, {"re-pairing the active account", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The account's database cannot be opened: its start fails after the waits.
    const std::string id = c.new_account ? "newdev" : before_.accounts[1].id;
    const fs::path database = settings::state_db_path(id).value();
    HeldService service;
    // The pairing needs its own thread because it blocks in the held request while the test goes
    // on. complete_pairing sends no code, so the request that arrives at the gate is the
    // subscription.
    auto pairing = std::async(std::launch::async, [&] {
      return complete_pairing(*context_, services_,
                              PairingInputs{.api_base_url = service.base_url(),
                                            .token = "new-token",
                                            .device_id = c.new_account ? "NEWDEV" : "ignored",
                                            .new_account = c.new_account});
    });
    // The pause must fall between the pairing's own save and its failure; a pause saved earlier
    // would not show whether the roll-back overwrites later changes.
    ASSERT_TRUE(service.wait_for_request());
    const std::string paused = before_.accounts[c.paused].id;
    ASSERT_TRUE(pause_account(*context_, desktop_, paused));
    // The re-paired account has a real database by now. The file goes first, together with
    // SQLite's side files, so that a folder can take its place.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database.string() + suffix);
    fs::create_directories(database / "keep");
    service.open();
    const auto result = pairing.get();
    ASSERT_FALSE(result);

    EXPECT_TRUE(context_->settings.get().accounts.at(c.paused).paused) << "in memory";
    EXPECT_TRUE(saved().accounts.at(c.paused).paused) << "on disk";
    // Everything but the one flag must return to the earlier state, including the base URL, which
    // the pairing had pointed at the held service. After the second case both accounts are paused,
    // since the first pause is carried over.
    Settings expected = before_;
    expected.accounts[c.paused].paused = true;
    EXPECT_EQ(context_->settings.get(), expected);
    EXPECT_EQ(saved(), expected);
    // In the re-pairing case "new-token" had taken this account's place, so the old token must
    // have been put back.
    EXPECT_EQ(read_file(app_dir() / ("token-" + before_.accounts[1].id)), tokens_[1]);
    EXPECT_FALSE(fs::exists(app_dir() / "token-newdev"));
    fs::remove_all(database);
    // The next case starts from the pause kept here.
    before_ = expected;
  }
}

TEST_F(PairingTest, ADeviceIdThatCannotNameFilesChangesNothing) {
  // A path out of the folder, a path into another one, a name with a leading dot, and no name at
  // all. Each comes in an otherwise valid reply, so the refusal happens after the exchange and
  // before the first write.
  for (const std::string device_id : {"../x", "a/b", ".hidden", ""}) {
    quilo_->inject(pair_reply(device_id, "secret-token"));
    auto result = pair({.code = "123456", .new_account = true});
    ASSERT_FALSE(result) << device_id;
    EXPECT_EQ(result.error().text(), "invalid account id");
  }
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_TRUE(context_->settings.get().accounts.empty());
  for (const auto& entry : fs::directory_iterator(home_)) {
    EXPECT_EQ(entry.path().filename().string().find("token"), std::string::npos);
  }
  EXPECT_TRUE(announced().empty());
}

TEST_F(PairingTest, ANewAccountsLabelAndFolderComeFromTheHostUnlessALabelIsGiven) {
  // "LocalHost" with a port: the host label is lower-cased and has no port.
  const std::string base = "http://LocalHost:" + std::to_string(quilo_->port()) + "/";
  struct Case {
    std::optional<std::string> label;
    std::string expected;
  };
  // No label and a blank one both fall back to the host; the ideographic space U+3000 counts as
  // blank too. A label with visible text is kept as given, its outer spaces included.
  const std::vector<Case> cases{
      {std::nullopt, "localhost"}, {"  \t\u3000", "localhost"}, {" Arbeit ", " Arbeit "}};
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id per round, so each case adds an account instead of being refused as taken.
    const std::string device_id = "Dev-" + std::to_string(++n);
    auto result = complete_pairing(*context_, services_,
                                   {.api_base_url = base,
                                    .token = quilo_->token(),
                                    .device_id = device_id,
                                    .scopes = {"files:read"},
                                    .label = c.label,
                                    .new_account = true});
    ASSERT_TRUE(result) << result.error().full_text();
    const auto accounts = saved().accounts;
    ASSERT_EQ(accounts.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(accounts.back().id, "dev-" + std::to_string(n));
    EXPECT_EQ(accounts.back().label, c.expected);
    // The folder follows the host even where the label is " Arbeit ", so all three accounts get
    // the same one.
    EXPECT_EQ(accounts.back().sync_root, zavo_state::paths::default_sync_root() / "localhost");
    // The URL is stored as given, with its capitals and port; lower-casing applies to the derived
    // host alone.
    EXPECT_EQ(accounts.back().api_base_url, base);
  }
  // Each new account becomes the active one, so the last of the three remains.
  EXPECT_EQ(saved().active_account, "dev-3");
  EXPECT_EQ(context_->accounts.get().size(), 3U);
  EXPECT_EQ(announced(), (std::vector<std::string>{"Dev-1", "Dev-2", "Dev-3"}));
}

TEST_F(PairingTest, AnUpdateKeepsACustomLabelAndRenamesAHostNamedOrBlankOne) {
  // The same service under another host name, so that a label taken from the host has something to
  // change to.
  const std::string new_base = "http://localhost:" + std::to_string(quilo_->port()) + "/";
  struct Case {
    std::string label;
    std::string expected;
  };
  for (const auto& c :
       std::vector<Case>{{"127.0.0.1", "localhost"}, {"   ", "localhost"}, {"Büro", "Büro"}}) {
    AccountSettings primary = account("primary");
    primary.label = c.label;
    // Paused beforehand to show that a re-pairing starts the account without resuming it, as the
    // engine check below confirms.
    primary.paused = true;
    context_->settings.with([&](Settings& settings) {
      settings.accounts = {primary};
      // With no active id the update still finds this sole entry, and must not make it active.
      settings.active_account.reset();
    });

    auto result = complete_pairing(*context_, services_,
                                   {.api_base_url = new_base,
                                    .token = quilo_->token(),
                                    .device_id = "DEVICE",
                                    .label = "ignored",
                                    .new_account = false});

    ASSERT_TRUE(result) << result.error().full_text();
    const Settings file = saved();
    ASSERT_EQ(file.accounts.size(), 1U);
    EXPECT_EQ(file.accounts[0].label, c.expected);
    EXPECT_EQ(file.accounts[0].api_base_url, new_base);
    // Nothing else of the entry changes; no account becomes active, so the
    // top level stays as it was.
    auto unchanged = primary;
    unchanged.label = file.accounts[0].label;
    unchanged.api_base_url = new_base;
    EXPECT_EQ(file.accounts[0], unchanged);
    const Settings memory = context_->settings.get();
    EXPECT_EQ(memory.active_account, std::nullopt);
    EXPECT_EQ(memory.api_base_url, quilo_->base_url());
    EXPECT_TRUE(context_->accounts.get().at("primary").engine.is_paused());
    // The account "primary" uses the file name "token" without an id after it.
    EXPECT_EQ(read_file(app_dir() / "token"), quilo_->token());
  }
}

TEST_F(PairingTest, TheHostNameComesFromTheArgumentOrTheEnvironment) {
  struct Case {
    std::optional<std::string> argument;
    std::optional<std::string> hostname;
    std::optional<std::string> computername;
    std::string sent;
  };
  // The argument wins even when empty, then HOSTNAME, then COMPUTERNAME, then "Desktop". A
  // variable that is set but empty counts as an answer, one that is not valid UTF-8 is passed
  // over, and surrounding spaces are kept, unlike in the code.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, std::nullopt, "Desktop"},
      {std::nullopt, "", "pc", ""},
      {std::nullopt, "\xff\xfe", "pc", "pc"},
      {std::nullopt, std::nullopt, "pc", "pc"},
      {std::nullopt, " mac.local ", "pc", " mac.local "},
      {"", "mac", "pc", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    ScopedEnv hostname("HOSTNAME", c.hostname);
    ScopedEnv computername("COMPUTERNAME", c.computername);
    const std::string code = "code \"" + std::to_string(++n) + "\\";
    quilo_->add_pairing_code(code);
    // Without this the requests of earlier rounds would break the count of one below.
    quilo_->clear_requests();
    ASSERT_TRUE(pair({.code = code, .hostname = c.argument, .new_account = true}));
    const auto sent = pair_requests();
    ASSERT_EQ(sent.size(), 1U);
    const auto body = nlohmann::json::parse(sent[0].body);
    EXPECT_EQ(body["device_hostname"], c.sent) << n;
    EXPECT_EQ(body["code"], code);
    // device_hostname() takes no argument and sees just the environment, so it can agree with the
    // sent name only where the case passes none.
    if (!c.argument) {
      EXPECT_EQ(device_hostname(), c.sent);
    }
  }
}

TEST(AccountIdForDevice, LowerCasesAllOfUnicode) {
  EXPECT_EQ(account_id_for_device("01HZXABC"), "01hzxabc");
  // Letters beyond ASCII are lowered as well, while "ß" is lower case already and stays.
  EXPECT_EQ(account_id_for_device("ÄÖÜ-Straße"), "äöü-straße");
  // The Kelvin sign lower-cases to an ASCII "k": a valid account id.
  EXPECT_EQ(account_id_for_device("\u212A9"), "k9");
  // A byte that is not valid UTF-8 comes back unchanged instead of being dropped or replaced.
  EXPECT_EQ(account_id_for_device("\xff"), "\xff");
}

// A keychain that counts its look-ups and fails for one account.
class CountingKeychain final : public settings::Keychain {
 public:
  [[nodiscard]] zavo_core::Result<std::optional<std::string>> find(
      std::string_view account_name) const override {
    // Counted before the outcome is chosen, so a look-up that fails or finds nothing counts as
    // well.
    ++finds;
    // Three outcomes by name: an error for "broken", success without a token for "none", and the
    // token "t" for anything else.
    if (account_name == "api-token:broken") {
      return zavo_core::fail(zavo_core::error::Error::other("keychain locked"));
    }
    if (account_name == "api-token:none") return std::optional<std::string>();
    return std::optional<std::string>("t");
  }
  [[nodiscard]] zavo_core::Result<void> store(std::string_view, std::string_view) const override {
    return {};
  }
  [[nodiscard]] zavo_core::Result<void> remove(std::string_view) const override { return {}; }
  // Mutable because find is const in the interface.
  mutable int finds = 0;
};

TEST_F(PairingTest, AccountsAreFoundByTheirExactHostAndTokensReadOnlyWhenAskedFor) {
  // The explicit this-> is needed because the local variable hides the fixture's method of the
  // same name.
  auto with_base = [&](const std::string& id, const std::string& base) {
    AccountSettings account = this->account(id);
    account.api_base_url = base;
    return account;
  };
  const std::vector<AccountSettings> accounts{
      with_base("a", "https://Files.Example:8443/api"), with_base("other", "https://elsewhere/"),
      with_base("broken", "https://files.example/"), with_base("none", "http://files.example:1/"),
      with_base("bare", "files.example")};
  CountingKeychain keychain;

  // Creating the walk reads no token; each look-up waits until the walk reaches a matching
  // account.
  auto walk = find_account_by_host(accounts, "files.example", keychain);
  EXPECT_EQ(keychain.finds, 0);
  EXPECT_EQ(walk.next(), (HostAccount{"a", true}));
  EXPECT_EQ(keychain.finds, 1);
  // "other" is stepped over without a look-up, so the count rises by just one. The keychain error
  // becomes false and does not end the walk.
  EXPECT_EQ(walk.next(), (HostAccount{"broken", false}));
  EXPECT_EQ(keychain.finds, 2);
  std::vector<HostAccount> rest;
  // The loop goes on where next() stopped, so the two matches already taken do not come again.
  for (const auto& match : walk) rest.push_back(match);
  // A base without a host matches the host equal to its whole text.
  EXPECT_EQ(rest, (std::vector<HostAccount>{{"none", false}, {"bare", true}}));
  EXPECT_EQ(keychain.finds, 4) << "only the matching accounts' tokens are read";

  // The wanted host is compared as given: the accounts' hosts are lower-cased, the argument is
  // not, so capitals match nothing and no token is read.
  auto upper = find_account_by_host(accounts, "FILES.EXAMPLE", keychain);
  EXPECT_EQ(upper.next(), std::nullopt);
  EXPECT_EQ(keychain.finds, 4);
}

}  // namespace
}  // namespace QuiloRuzorur::commands::testing
