// The account commands on real accounts: engines with their run loops, real
// SQLite files, tokens in fallback files where a test looks at files, the
// domain manager stand-in, and the recording desktop.
#include "quilo_ruzorur/commands/accounts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands_fixture.hpp"

namespace QuiloRuzorur::commands {
namespace {

using nlohmann::json;

// Adds helpers that look at what an account leaves behind: its token file, its database files and
// the active slots. The tests run the commands by name through call, or call the bodies directly.
class AccountsTest : public CommandsTest {
 protected:
  // Tokens go to the owner-only fallback files, where the test can see them.
  AccountsTest() { keychain_.set_mode(settings::MemoryKeychain::Mode::Failing); }

  // value() throws if the id yields no path, so this is only for ids that are valid account ids.
  [[nodiscard]] static fs::path token_file(const std::string& id) {
    return settings::token_fallback_path(id).value();
  }
  // SQLite in WAL mode keeps a log and a shared-memory file beside the database. Deleting an
  // account has to remove all three.
  [[nodiscard]] static std::vector<fs::path> database_files(const std::string& id) {
    const std::string db = settings::state_db_path(id).value().string();
    return {db, db + "-wal", db + "-shm"};
  }
  // A directory where settings.json belongs: every save fails.
  [[nodiscard]] std::string break_saves() const {
    // A regular file of that name has to go first, since create_directories cannot put a directory
    // in its place.
    fs::remove(app_dir() / "settings.json");
    fs::create_directories(app_dir() / "settings.json");
    // A trial save gets the exact error text, which the tests then compare with the reply of the
    // command that fails in the same way.
    const auto failed = settings::Settings::defaults().save();
    EXPECT_FALSE(failed);
    return failed ? "" : failed.error().text();
  }
  // Whether the active engine slot holds the engine of `runtime`.
  [[nodiscard]] bool active_engine_is(const context::AccountRuntime& runtime) const {
    const auto engine = context_->active_engine.get();
    if (!engine) return false;
    // Compares by effect, not by address: it pauses through the slot and looks whether the
    // runtime's engine shows it. The runtime must not be paused beforehand, or the answer says
    // nothing about the slot. The pause is undone afterwards.
    const bool before = runtime.engine.is_paused();
    engine->pause();
    const bool shared = runtime.engine.is_paused();
    if (!before) engine->resume();
    return shared;
  }
  // Signed out means that engine, store and client are all gone. An active account that merely
  // does not run can still have a client, as the switch test shows.
  [[nodiscard]] bool slots_empty() const {
    return !context_->active_engine.get() && !context_->active_store.get() &&
           !context_->active_api.get();
  }
};

// The three accounts cover different states: a runs and is paired, b is paired only, c is neither
// but paused. Comparing the dumped text checks the order of the keys as well as the values.
TEST_F(AccountsTest, ListAccountsReportsEachAccountInSettingsOrder) {
  auto c = account("c");
  c.paused = true;
  // The byte 0xff is not valid UTF-8, and the reply must carry the replacement character EF BF BD
  // in its place. The literal is split because c is a hex digit and would otherwise become part of
  // the escape.
  c.sync_root = home_ /
                "Quilo\xff"
                "c";
  use_accounts({account("a"), account("b"), c});
  open(account("a"));                                       // running and paired
  ASSERT_TRUE(settings::store_token(keychain_, "b", "t"));  // paired, not running
  // Makes b active in the settings only. The expected reply has b active but not running, so the
  // two flags must come from different sources.
  context_->settings.with([](settings::Settings& s) { s.active_account = "b"; });

  const std::string base = quilo_->base_url();
  const std::string home = home_.string();
  EXPECT_EQ(list_accounts(*context_, keychain_).dump(),
            R"([{"id":"a","label":"Label of a","api_base_url":")" + base + R"(","sync_root":")" +
                home + R"(/Quilo a","active":false,"paired":true,"running":true,"paused":false},)" +
                R"({"id":"b","label":"Label of b","api_base_url":")" + base + R"(","sync_root":")" +
                home + R"(/Quilo b","active":true,"paired":true,"running":false,"paused":false},)" +
                R"({"id":"c","label":"Label of c","api_base_url":")" + base + R"(","sync_root":")" +
                home + "/Quilo\xEF\xBF\xBD" +
                R"(c","active":false,"paired":false,"running":false,"paused":true}])");

  // No accounts must give an empty array, not null.
  use_accounts({});
  EXPECT_EQ(list_accounts(*context_, keychain_).dump(), "[]");
}

// The first four cases fail while the argument is read, the last four when the id is looked up.
// Ids and keys are compared exactly: "Primary", "primary " and the key "ID" all miss.
TEST_F(AccountsTest, BadIdsAreRefusedByTheFrameOrAsUnknownAndNothingIsSaved) {
  use_accounts({account("primary"), account("b")});
  const auto before = context_->settings.get();
  struct Case {
    std::string name;
    std::string args;
    std::string text;
  };
  const std::string frame = "invalid args `id` for command `";
  const std::vector<Case> cases = {
      {"switch_account", R"({"id":7})",
       frame + "switch_account`: invalid type: integer `7`, expected a string"},
      {"switch_account", R"({"id":null})",
       frame + "switch_account`: invalid type: null, expected a string"},
      {"pause_account", R"({})",
       frame + "pause_account`: command pause_account missing required key id"},
      {"remove_account", R"({"ID":"b"})",
       frame + "remove_account`: command remove_account missing required key id"},
      {"switch_account", R"({"id":"Primary"})", "unbekanntes Konto"},
      {"switch_account", R"({"id":"primary "})", "unbekanntes Konto"},
      {"pause_account", R"({"id":" b"})", "unbekanntes Konto"},
      {"resume_account", R"({"id":"B"})", "unbekanntes Konto"},
  };
  for (const auto& c : cases) {
    const Reply reply = call(c.name, json::parse(c.args));
    ASSERT_FALSE(reply) << c.name << " " << c.args;
    EXPECT_EQ(reply.error(), c.text) << c.name << " " << c.args;
  }
  // Checks memory and disk separately. Neither file was there before the calls, so finding one
  // would mean that a refused command had saved.
  EXPECT_EQ(context_->settings.get(), before);
  EXPECT_FALSE(fs::exists(app_dir() / "settings.json"));
  EXPECT_FALSE(fs::exists(app_dir() / "sync-root.txt"));
  EXPECT_TRUE(desktop_.calls().empty());  // no tray refresh after a refusal
}

TEST_F(AccountsTest, SwitchMakesTheAccountActiveOrRollsBackAFailedSave) {
  use_accounts({account("a"), account("b"), account("c")});
  const auto a = open(account("a"));
  const auto b = open(account("b"));
  // Fills the slots with a first, so that the switch has something to replace.
  context_->activate(a);

  ASSERT_EQ(call("switch_account", {{"id", "b"}})->dump(), "null");
  EXPECT_TRUE(active_engine_is(b));
  // sync-root.txt holds the folder of the active account and must move together with the settings.
  EXPECT_EQ(read_file(app_dir() / "sync-root.txt"), (home_ / "Quilo b").string());
  // Loads from disk, which shows that the switch was saved and not only made in memory.
  const auto saved = settings::Settings::load();
  EXPECT_EQ(saved.active_account, std::optional<std::string>("b"));
  EXPECT_EQ(saved.sync_root, home_ / "Quilo b");
  EXPECT_TRUE(desktop_.calls().empty());

  // An account that does not run: engine and store empty, a client without token.
  ASSERT_TRUE(switch_active_account(*context_, "c"));
  EXPECT_FALSE(context_->active_engine.get());
  EXPECT_FALSE(context_->active_store.get());
  ASSERT_TRUE(context_->active_api.get());
  EXPECT_FALSE(context_->active_api.get()->has_token());
  EXPECT_FALSE(context_->settings.get().paused);

  // A failed save changes nothing, in memory or in the slots.
  ASSERT_TRUE(switch_active_account(*context_, "a"));
  const std::string save_error = break_saves();
  // Taken after the switch back to a, so it is the exact state that the failed switch must leave
  // in place.
  const auto kept = context_->settings.get();
  const auto failed = switch_active_account(*context_, "b");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), save_error);
  EXPECT_EQ(context_->settings.get(), kept);
  EXPECT_EQ(kept.active_account, std::optional<std::string>("a"));
  EXPECT_TRUE(active_engine_is(a));
  // The root file must also still name the folder of a, or it would disagree with the settings.
  EXPECT_EQ(read_file(app_dir() / "sync-root.txt"), (home_ / "Quilo a").string());
}

TEST_F(AccountsTest, PauseAccountPausesItsEngineStoresItsFlagAndRefreshesTheTray) {
  use_accounts({account("a"), account("b"), account("c")});
  const auto a = open(account("a"));
  const auto b = open(account("b"));
  context_->activate(a);

  // Pauses b while a is the active account, to show that the command follows the id and not the
  // active slot.
  ASSERT_EQ(call("pause_account", {{"id", "b"}})->dump(), "null");
  EXPECT_TRUE(b.engine.is_paused());
  EXPECT_FALSE(a.engine.is_paused());
  auto saved = settings::Settings::load();
  // Accounts keep the order given to use_accounts, so index 1 is b and index 2 is c.
  EXPECT_TRUE(saved.accounts.at(1).paused);
  EXPECT_FALSE(saved.paused);  // the top-level flag is never written
  EXPECT_EQ(desktop_.calls(), std::vector<std::string>{"refresh_tray"});

  // Not running: only the flag.
  ASSERT_TRUE(pause_account(*context_, desktop_, "c"));
  EXPECT_TRUE(settings::Settings::load().accounts.at(2).paused);

  ASSERT_EQ(call("resume_account", {{"id", "b"}})->dump(), "null");
  EXPECT_FALSE(b.engine.is_paused());
  EXPECT_FALSE(settings::Settings::load().accounts.at(1).paused);

  // A failed save: the engine is paused all the same, the tray is not refreshed.
  const std::string save_error = break_saves();
  // Drops the refreshes recorded by the successful calls above, so that an empty list at the end
  // speaks for the failed call alone.
  desktop_.clear_calls();
  const Reply failed = call("pause_account", {{"id", "b"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), save_error);
  // The engine is paused before the save is tried, and a failed save does not resume it.
  EXPECT_TRUE(b.engine.is_paused());
  EXPECT_TRUE(desktop_.calls().empty());
}

// Success is answered with true, not null. The recording desktop notes a call before it fails, so
// the failed attempt appears in the list too, and both attempts ask for cleared browsing data.
TEST_F(AccountsTest, AddAccountLoginOpensAClearedSignInWindow) {
  EXPECT_EQ(call("add_account_login", json::object())->dump(), "true");
  desktop_.fail_signin("app context missing");
  const Reply failed = call("add_account_login", json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "app context missing");
  EXPECT_EQ(desktop_.calls(),
            (std::vector<std::string>{"open_signin_window clear", "open_signin_window clear"}));
}

TEST_F(AccountsTest, RemovingTheActiveAccountStopsItDeletesItsTracesAndMovesOn) {
  use_accounts({account("a"), account("b"), account("c")});
  const auto a = open(account("a"));
  const auto b = open(account("b"));
  context_->activate(a);
  desktop_.add_window("main");
  // Makes sure that the files exist beforehand; otherwise their absence after the removal would
  // prove nothing.
  for (const auto& file : database_files("a")) ASSERT_TRUE(fs::exists(file)) << file;
  ASSERT_TRUE(fs::exists(token_file("a")));

  ASSERT_EQ(call("remove_account", {{"id", "a"}})->dump(), "null");

  // The run loop must have ended, not just been asked to stop, by the time the command answers.
  EXPECT_TRUE(a.run_loop.ended());
  EXPECT_FALSE(fs::exists(token_file("a")));
  for (const auto& file : database_files("a")) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_EQ(context_->accounts.get().count("a"), 0U);
  const auto saved = settings::Settings::load();
  ASSERT_EQ(saved.accounts.size(), 2U);
  EXPECT_EQ(saved.accounts.front().id, "b");
  // The first account left takes over. Here that is b, which runs and has a token, so its engine
  // and client fill the slots.
  EXPECT_EQ(saved.active_account, std::optional<std::string>("b"));
  EXPECT_TRUE(active_engine_is(b));
  EXPECT_TRUE(context_->active_api.get()->has_token());
  // The browsing data of the removed account is cleared before the main window is opened for the
  // next one. No sign-in window appears, because b is already paired.
  EXPECT_EQ(desktop_.calls(),
            (std::vector<std::string>{"has_window main", "clear_browsing_data main",
                                      "open_main_window"}));

  // Then b: the first one left, c, neither runs nor has a token.
  desktop_.clear_calls();
  // Lets the sign-in window fail, to show that such a failure is only logged: the removal below
  // still succeeds.
  desktop_.fail_signin("no display");
  ASSERT_TRUE(remove_account(*context_, desktop_, keychain_, "b"));
  EXPECT_TRUE(b.run_loop.ended());
  EXPECT_TRUE(slots_empty());
  EXPECT_EQ(context_->settings.get().active_account, std::optional<std::string>("c"));
  // With no token for c, the main window is closed and a sign-in window is asked for instead. The
  // recorder keeps "main" in its set after a close request, so the window counts as present
  // throughout.
  EXPECT_EQ(desktop_.calls(),
            (std::vector<std::string>{"has_window main", "clear_browsing_data main",
                                      "request_close main", "open_signin_window clear"}));
  EXPECT_EQ(log(), "warning could not open sign-in window after removal: no display\n");

  // Without a window `main` no window is touched.
  testing::RecordingDesktop bare;
  ASSERT_TRUE(remove_account(*context_, bare, keychain_, "c"));
  EXPECT_EQ(bare.calls(), std::vector<std::string>{"has_window main"});
  // Removing the last account leaves no active one.
  EXPECT_FALSE(context_->settings.get().active_account.has_value());
}

TEST_F(AccountsTest, AFailedSaveStillEmptiesTheSlotsOfTheRemovedAccount) {
  // The order matters: c comes right after a and is never opened, so the account that takes over
  // has nothing to fill the slots with. The running b stands last and must not be picked.
  use_accounts({account("a"), account("c"), account("b")});
  const auto a = open(account("a"));
  open(account("b"));
  context_->activate(a);
  desktop_.add_window("main");
  // Saves are broken only after the accounts are open, so the failure hits the removal itself.
  const std::string save_error = break_saves();

  const Reply failed = call("remove_account", {{"id", "a"}});

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), save_error);
  // What was stopped and deleted before the save stays that way. The failed save does not bring
  // the token or the database files back.
  EXPECT_TRUE(a.run_loop.ended());
  EXPECT_FALSE(fs::exists(token_file("a")));
  for (const auto& file : database_files("a")) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_TRUE(slots_empty());  // c, the new active account, does not run
  // Unlike a failed switch, a failed removal keeps its change in memory: c is active although the
  // file on disk was not written.
  EXPECT_EQ(context_->settings.get().active_account, std::optional<std::string>("c"));
  // The failure ends the command before any window or the tray is touched.
  EXPECT_TRUE(desktop_.calls().empty());
}

TEST_F(AccountsTest, AnIdThatIsNoAccountIdNeverBecomesAPath) {
  // Placed behind a directory and a file name prefix, this id would climb out: the first ".."
  // cancels the prefix, the second leaves the directory, and the path ends at x beside it.
  const std::string bad = "/../../x";
  use_accounts({account("a"), account(bad)});
  // The places where files of such an id would land, next to the two data directories. Each gets a
  // known content, so both deleting and overwriting would show.
  std::vector<fs::path> outside = {app_dir().parent_path() / "x", shared_dir().parent_path() / "x",
                                   shared_dir().parent_path() / "x.db",
                                   shared_dir().parent_path() / "x.db-wal"};
  for (const auto& file : outside) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "keep";
  }

  // The removal still succeeds and drops the account from the settings; only the files derived
  // from its id are left alone.
  ASSERT_EQ(call("remove_account", {{"id", bad}})->dump(), "null");

  for (const auto& file : outside) EXPECT_EQ(read_file(file), "keep") << file;
  const auto saved = settings::Settings::load();
  ASSERT_EQ(saved.accounts.size(), 1U);
  EXPECT_EQ(saved.accounts.front().id, "a");
}

TEST_F(AccountsTest, LogoutSignsTheActiveAccountOutAndCanBeRepeated) {
  use_accounts({account("a"), account("b")});
  const auto a = open(account("a"));
  const auto b = open(account("b"));
  context_->activate(a);
  const auto before = context_->settings.get();

  ASSERT_EQ(call("logout", json::object())->dump(), "null");
  // The second call finds nothing left to sign out and must still succeed. It also carries an
  // unknown argument, which is ignored.
  ASSERT_EQ(call("logout", {{"extra", 1}})->dump(), "null");

  EXPECT_TRUE(a.run_loop.ended());
  // Only the active account is signed out: b keeps its run loop, its token and its place among the
  // running accounts.
  EXPECT_FALSE(b.run_loop.ended());
  EXPECT_FALSE(fs::exists(token_file("a")));
  EXPECT_TRUE(fs::exists(token_file("b")));
  for (const auto& file : database_files("a")) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_TRUE(slots_empty());
  // Logout is not removal. Account a stays in the list and stays the active one, and nothing is
  // saved, hence no settings.json.
  EXPECT_EQ(context_->settings.get(), before);
  EXPECT_FALSE(fs::exists(app_dir() / "settings.json"));
  EXPECT_EQ(context_->accounts.get().count("b"), 1U);
  EXPECT_TRUE(desktop_.calls().empty());
}

TEST_F(AccountsTest, FactoryResetLeavesNoAccountDataAndStartsAfresh) {
  use_accounts({account("a"), account("b"), account("c")});
  const auto a = open(account("a"));
  const auto b = open(account("b"));
  // Account c does not run but has a stored token, so the reset has to go through the accounts in
  // the settings and not just the running ones.
  ASSERT_TRUE(settings::store_token(keychain_, "c", "t"));
  context_->activate(a);
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(context::file_provider()->register_domain(id, id));
  }
  // Writes settings.json, so that there is a saved file for the reset to delete.
  ASSERT_TRUE(context_->settings.with([](const settings::Settings& s) { return s.save(); }));

  ASSERT_EQ(call("factory_reset", json::object())->dump(), "null");
  // The removals are queued on the runtime, so they must run before the domain registry is read
  // below.
  runtime_->run_queued();  // the domain removals

  EXPECT_TRUE(a.run_loop.ended());
  EXPECT_TRUE(b.run_loop.ended());
  EXPECT_FALSE(fs::exists(app_dir()));
  // The shared directory itself may stay, but no file whose name starts with "state" may be left
  // in it.
  for (const auto& entry : fs::directory_iterator(shared_dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("state")) << entry.path();
  }
  const std::string registry = read_file(shared_dir() / "fp-domains.json");
  EXPECT_EQ(registry.find(".acct."), std::string::npos) << registry;
  EXPECT_TRUE(context_->accounts.get().empty());
  EXPECT_TRUE(slots_empty());
  // Memory must match a first start as well, or the next save would write the old accounts back.
  EXPECT_EQ(context_->settings.get(), settings::Settings::first_start());
  // Until here tokens went to the fallback files. With the keychain working again, the lookup also
  // shows that no token is left in the keychain itself.
  keychain_.set_mode(settings::MemoryKeychain::Mode::Working);
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_FALSE(settings::load_token(keychain_, id).value().has_value()) << id;
  }
}

}  // namespace
}  // namespace QuiloRuzorur::commands
