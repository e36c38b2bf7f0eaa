// The start-up scenarios, run in-process with the real shell under Xvfb:
// each row starts from a temporary HOME with its settings file and token
// files, the fake Quilo service, and a keychain that answers "none" or is
// unreachable; the slots and the file-provider port record their calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "desktop_fixture.hpp"
#include "quilo_ruzorur/settings.hpp"

namespace QuiloRuzorur::testing {
namespace {

using context::testing::PortCall;

// Has no scheme, so it cannot be parsed as an address. The settings writer still accepts it, which
// lets a row put it into the file and have the failure appear only when the account starts.
constexpr const char* kBadUrl = "not a url";

// One account record of the settings file, plus its token fallback file. A missing token file and
// a blank one are different cases: without a file the account is unpaired, while the text "  \n"
// still counts as paired.
struct Account {
  std::string id;
  bool bad_url = false;
  // The fallback token file's text; none: no file.
  std::optional<std::string> token_file;
};

// One row of the table: the state before the start, then what must be found after it. Rows name
// only the fields that differ from the defaults. Designated initializers must follow the
// declaration order, so moving a field here means reordering the rows that set it.
struct Scenario {
  std::string name{};
  bool keychain_unreachable = false;
  // Accounts listed in such a row would not reach the settings. The test also checks that the
  // start did not create the file.
  bool no_settings_file = false;
  std::vector<Account> accounts{};
  // Only the id written to the file. It may name an account that never opens, such as "a" without
  // a token, so the engine expected to be active is a field of its own.
  std::optional<std::string> active{};
  // After loading, the top-level API address is replaced by a bad one.
  bool bad_top_level = false;
  // Ends the run early. The test then makes its own fixed checks and ignores the other
  // expectations of the row.
  bool tray_fails = false;

  // Expected:
  std::string window{};  // the one window open at the end: "main", "login" or ""
  // Compared with a sorted list, so a row must give the ids in ascending order. It also tells
  // bootstrap-only rows apart when no window is expected.
  std::vector<std::string> opened{};
  std::optional<std::string> active_engine{};  // whose engine is active
  // Looked at only when a client exists, so it has no effect together with `bootstrap_fails`.
  bool token_less_client = false;
  bool bootstrap_fails = false;
  std::vector<PortCall> purges_and_orphans{};  // "remove" and "remove_orphans" calls, in order
  // Its size is also part of the end condition: the run goes on until that many "register" calls
  // have been recorded. The ids must be in ascending order.
  std::vector<std::string> registered{};
  std::vector<std::string> log_in_order{};
  std::vector<std::string> log_absent{};
  // When set, the primary account's state database exists before the start;
  // whether it is still there afterwards.
  std::optional<bool> primary_db_kept{};
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// bytes of the struct.
void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

// The form in which a "remove" call names an account. "register" and "remove_orphans" calls carry
// the bare ids.
std::string domain(const std::string& id) { return "de.ferrix.quilo-connect-desktop.acct." + id; }

class StartupScenario : public DesktopTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  // Puts the row's state in place. The files must be written before `load_context()`, which reads
  // them, and the in-memory change must come after it, or loading would overwrite it.
  void prepare(const Scenario& s) {
    if (s.keychain_unreachable) keychain_.set_mode(settings::MemoryKeychain::Mode::Failing);
    if (!s.no_settings_file) {
      settings::Settings file = settings::Settings::defaults();
      file.api_base_url = quilo_->base_url();
      for (const auto& account : s.accounts) {
        settings::AccountSettings record;
        record.id = account.id;
        record.label = "Konto " + account.id;
        record.api_base_url = account.bad_url ? kBadUrl : quilo_->base_url();
        // Each account gets a folder of its own, and the test later recognises the active engine
        // by it: account "b" gives "sync-b".
        record.sync_root = home_ / ("sync-" + account.id);
        file.accounts.push_back(record);
      }
      file.active_account = s.active;
      write_file(settings::settings_file_path(), settings::write_settings(file).value());
    }
    for (const auto& account : s.accounts) {
      if (account.token_file) {
        write_file(settings::token_fallback_path(account.id).value(), *account.token_file);
      }
    }
    // An empty file is enough, because only its existence is checked afterwards.
    if (s.primary_db_kept) write_file(primary_db(), "");
    load_context();
    // Changes the loaded settings only; the file keeps the good address. The accounts carry their
    // own addresses, so a start with an active account still succeeds and only the client without
    // an account meets the bad one.
    if (s.bad_top_level) {
      context_->settings.with(
          [](settings::Settings& settings) { settings.api_base_url = kBadUrl; });
    }

    DesktopSlots slots;
    slots.tray_init = [this,
                       fails = s.tray_fails](const shell::AppHandle&) -> zavo_core::Result<void> {
      // Recorded before the failure is returned, so a failing tray still shows up among the slot
      // calls.
      record("tray");
      if (fails) return zavo_core::fail(zavo_core::error::Error::Other{"tray icon not created"});
      return {};
    };
    slots.updater_run = [this](shell::AppHandle) { record("updater"); };
    slots.notifications_init = [this](const shell::AppHandle&) { record("notifications"); };
    slots.fpipc_serve = [this](ContextHandle) { record("fpipc"); };
    install_desktop_slots(slots);
  }

  [[nodiscard]] static fs::path primary_db() {
    return zavo_state::paths::shared_data_dir() / "state.db";
  }

  // Keeps a set, so the result tells which slots ran but not how often or in which order.
  void record(const std::string& slot) {
    std::lock_guard lock(slots_mutex_);
    slot_calls_.insert(slot);
  }
  std::set<std::string> slot_calls() {
    std::lock_guard lock(slots_mutex_);
    return slot_calls_;
  }

  // Part of the end condition, asked repeatedly while the program runs. A failed bootstrap never
  // sets a client, so for those rows the log line is the only sign that it is over.
  bool bootstrap_done(const Scenario& s) {
    // The orphan clean-up is started on the blocking pool before the
    // token-less client is built, and may be recorded after it.
    if (port_->count("remove_orphans") != 1) return false;
    if (s.bootstrap_fails) return log().find("bootstrap failed") != std::string::npos;
    return context_->active_api.with(
        [](const std::optional<zavo_api::client::ApiClient>& api) { return api.has_value(); });
  }

  // For "main" it is not enough that the window exists: it must have reached the plain address and
  // the sign-in window must be gone, otherwise the run could end in the middle of the handoff.
  bool window_done(const Scenario& s, const shell::AppHandle& app) {
    if (s.window == "main") {
      const auto main = app.get_window("main");
      return main && main->url() == quilo_->base_url() && !app.get_window("login");
    }
    if (s.window == "login") return app.get_window("login").has_value();
    // No window: the main window task has given up, or no task ran.
    return s.opened.empty() || log().find("not opening the window") != std::string::npos;
  }

  std::mutex slots_mutex_;
  std::set<std::string> slot_calls_;
};

TEST_P(StartupScenario, Runs) {
  const Scenario& s = GetParam();
  prepare(s);
  std::vector<std::string> windows;
  auto code = run_app(
      [&](const shell::AppHandle& app) {
        // All three conditions are needed, since the bootstrap, the window and the registrations
        // need not finish together.
        return bootstrap_done(s) && window_done(s, app) &&
               port_->count("register") == s.registered.size();
      },
      [&](const shell::AppHandle& app) {
        // The labels are collected while the shell is still there and compared after the run.
        for (const char* label : {"main", "login"}) {
          if (app.get_window(label)) windows.push_back(label);
        }
      });

  // The failure must stop the start before anything else happens: no other slot, no port call, no
  // account in the log and none opened.
  if (s.tray_fails) {
    ASSERT_FALSE(code) << "a failing tray ends the run";
    EXPECT_EQ(slot_calls(), std::set<std::string>{"tray"});
    EXPECT_TRUE(port_->calls().empty());
    EXPECT_EQ(log().find("account"), std::string::npos) << log();
    EXPECT_TRUE(context_->accounts.get().empty());
    return;
  }
  ASSERT_TRUE(code) << code.error().full_text();
  EXPECT_EQ(*code, 0);

  EXPECT_EQ(windows,
            s.window.empty() ? std::vector<std::string>{} : std::vector<std::string>{s.window});
  std::vector<std::string> opened;
  for (const auto& [id, runtime] : context_->accounts.get()) opened.push_back(id);
  // Sorting makes the comparison independent of the order in which the container yields the
  // accounts.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, s.opened);

  const auto active_engine = context_->active_engine.get();
  if (s.active_engine) {
    ASSERT_TRUE(active_engine.has_value());
    EXPECT_EQ(active_engine->settings().sync_root, home_ / ("sync-" + *s.active_engine));
  } else {
    EXPECT_FALSE(active_engine.has_value());
  }
  const auto api = context_->active_api.get();
  EXPECT_EQ(api.has_value(), !s.bootstrap_fails);
  if (api) {
    EXPECT_EQ(api->has_token(), !s.token_less_client);
  }

  // Purges keep their order of recording, because "remove" has to come before "remove_orphans".
  // Registrations are sorted below, so their order is left open.
  std::vector<PortCall> purges;
  std::vector<std::string> registered;
  for (const auto& call : port_->calls()) {
    if (call.kind == "register") registered.push_back(call.argument);
    if (call.kind == "remove" || call.kind == "remove_orphans") purges.push_back(call);
  }
  std::sort(registered.begin(), registered.end());
  EXPECT_EQ(purges, s.purges_and_orphans);
  EXPECT_EQ(registered, s.registered);

  EXPECT_EQ(slot_calls(), (std::set<std::string>{"tray", "updater", "notifications", "fpipc"}));
  EXPECT_TRUE(InOrder(log(), s.log_in_order));
  for (const auto& absent : s.log_absent) {
    EXPECT_EQ(log().find(absent), std::string::npos) << absent << " in:\n" << log();
  }
  if (s.no_settings_file) {
    EXPECT_FALSE(fs::exists(settings::settings_file_path()));
  }
  // An unpaired primary account loses its database, but one whose token merely could not be read
  // keeps it.
  if (s.primary_db_kept) {
    EXPECT_EQ(fs::exists(primary_db()), *s.primary_db_kept);
  }
}

const std::string kToken = "test-token";  // the fake's default token

// The argument of "remove_orphans" lists the accounts to keep. An unpaired account is missing from
// it, while one with a bad address or an unreadable token is still listed. The first row shows
// that a start without a settings file still deals with an account called "primary".
INSTANTIATE_TEST_SUITE_P(
    Table, StartupScenario,
    ::testing::Values(
        Scenario{
            .name = "FirstStartUnpaired",
            .no_settings_file = true,
            .window = "login",
            .token_less_client = true,
            .purges_and_orphans = {{"remove", domain("primary"), ""}, {"remove_orphans", "", ""}},
            .log_in_order = {"info QuiloRuzorur: account not paired, skipping "
                             "account=primary"},
            .log_absent = {"bootstrap failed", "error"},
            .primary_db_kept = false},
        Scenario{.name = "TwoPairedAccountsTheSecondActive",
                 .accounts = {{"a", false, kToken}, {"b", false, kToken}},
                 .active = "b",
                 .window = "main",
                 .opened = {"a", "b"},
                 .active_engine = "b",
                 .purges_and_orphans = {{"remove_orphans", "a,b", ""}},
                 .registered = {"a", "b"},
                 .log_in_order = {"account engine started account=a",
                                  "account engine started account=b"},
                 .log_absent = {"skipping", "handoff", "bootstrap failed"}},
        Scenario{.name = "ActiveAccountWithABadUrl",
                 .accounts = {{"primary", true, kToken}},
                 .active = "primary",
                 .bootstrap_fails = true,
                 .purges_and_orphans = {{"remove_orphans", "primary", ""}},
                 .log_in_order = {"error QuiloRuzorur: account start failed account=primary "
                                  "error=",
                                  "error QuiloRuzorur: bootstrap failed error=bad url"},
                 .log_absent = {"account engine started"}},
        Scenario{.name = "BadTopLevelUrlWithoutActiveAccount",
                 .accounts = {{"a", false, std::nullopt}},
                 .active = "a",
                 .bad_top_level = true,
                 .window = "login",
                 .bootstrap_fails = true,
                 .purges_and_orphans = {{"remove", domain("a"), ""}, {"remove_orphans", "", ""}},
                 .log_in_order = {"account not paired, skipping account=a",
                                  "error QuiloRuzorur: bootstrap failed error=bad url"}},
        Scenario{.name = "BadTopLevelUrlWithActiveAccount",
                 .accounts = {{"a", false, kToken}},
                 .active = "a",
                 .bad_top_level = true,
                 .window = "main",
                 .opened = {"a"},
                 .active_engine = "a",
                 .purges_and_orphans = {{"remove_orphans", "a", ""}},
                 .registered = {"a"},
                 .log_in_order = {"account engine started account=a"},
                 .log_absent = {"bootstrap failed"}},
        Scenario{.name = "KeychainUnreachableSkipsAndPurgesNothing",
                 .keychain_unreachable = true,
                 .accounts = {{"primary", false, std::nullopt}},
                 .active = "primary",
                 .window = "login",
                 .token_less_client = true,
                 .purges_and_orphans = {{"remove_orphans", "primary", ""}},
                 .log_in_order = {"warning QuiloRuzorur: account token could not be read, "
                                  "skipping account=primary error="},
                 .log_absent = {"not paired", "bootstrap failed"},
                 .primary_db_kept = true},
        Scenario{.name = "EmptyTokenCountsAsPaired",
                 .accounts = {{"primary", false, "  \n"}},
                 .active = "primary",
                 .window = "main",
                 .opened = {"primary"},
                 .active_engine = "primary",
                 .purges_and_orphans = {{"remove_orphans", "primary", ""}},
                 .registered = {"primary"},
                 .log_in_order = {"account engine started account=primary"},
                 .log_absent = {"skipping", "bootstrap failed"}},
        Scenario{.name = "TrayFailing",
                 .accounts = {{"primary", false, kToken}},
                 .active = "primary",
                 .tray_fails = true}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
}  // namespace QuiloRuzorur::testing
