/*
 * Checks the operations on settings held in memory and the small helpers around them: host labels,
 * the sync root file, the default mapping and the state database path. The top-level fields act as
 * a working copy of the active account: apply_active_account() copies the account into them and
 * store_active_account() copies them back. Settings::load() builds on these steps, making a
 * primary account when there is none and picking an account when the active id matches none. Tests
 * that touch the disk use a temporary HOME.
 */
#include <gtest/gtest.h>

#include "quilo_ruzorur/settings.hpp"
#include "test_support.hpp"

namespace QuiloRuzorur::settings {
namespace {

namespace fs = std::filesystem;
using QuiloRuzorur::testing::LogCapture;
using QuiloRuzorur::testing::read_file;
using QuiloRuzorur::testing::ScopedEnv;
using QuiloRuzorur::testing::TempFolder;
using QuiloRuzorur::testing::write_file;

// User info, port, path, query and fragment are dropped, the host is put in lower case, and a
// non-ASCII name becomes its xn-- form. Text without a host comes back unchanged: in
// "quilo.example:8443" the part before the colon reads as a URL scheme, so there is no host to
// take.
TEST(HostLabelTest, Table) {
  struct Case {
    const char* text;
    const char* label;
  };
  const Case cases[] = {
      {"https://User:pw@Quilo.EXAMPLE:8443/api/v2?x=1#f", "quilo.example"},
      {"http://[::1]:8787/", "[::1]"},
      {"http://127.0.0.1:8787", "127.0.0.1"},
      {"https://bücher.example/", "xn--bcher-kva.example"},
      {"quilo.example:8443", "quilo.example:8443"},
      {"just words", "just words"},
      {"", ""},
      {"mailto:someone@quilo.example", "mailto:someone@quilo.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_label(c.text), c.label) << c.text;
}

class WithHome : public ::testing::Test {
 protected:
  TempFolder home_;
  ScopedEnv env_{"HOME", home_.path().string()};
  fs::path app_data() const { return home_ / "Library/Application Support/QuiloRuzorur"; }
};

TEST_F(WithHome, SyncRootFileTable) {
  struct Case {
    const char* name;
    std::string path;
    std::string content;
  };
  const Case cases[] = {
      {"non-ASCII", "/home/jörg/Quilo 📷", "/home/jörg/Quilo 📷"},
      {"not UTF-8", "/home/\xff\xfe/x", "/home/\xEF\xBF\xBD\xEF\xBF\xBD/x"},
      {"cut-off three-byte sequence: one U+FFFD", "/home/j\xE2\x82rg", "/home/j\xEF\xBF\xBDrg"},
      {"cut-off four-byte sequence at the end", "/x\xF0\x9F\x98", "/x\xEF\xBF\xBD"},
      {"surrogate: one U+FFFD per byte", "/\xED\xA0\x80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"trailing line end kept as given", "/a\n", "/a\n"},
      {"empty", "", ""},
  };
  // The rows write the same file one after another, so each write has to replace the former
  // content whole. The first also has to create the folder. In the surrogate row, 0xA0 may not
  // follow 0xED, so the three bytes are replaced one by one.
  for (const auto& c : cases) {
    write_sync_root_file(c.path);
    EXPECT_EQ(read_file(app_data() / "sync-root.txt"), c.content) << c.name;
  }
}

TEST_F(WithHome, SyncRootFileWithoutAFolderReturnsQuietly) {
  // A plain file named Library makes it impossible to create the folder below it. The call has no
  // result to report this with and must not throw either.
  write_file(home_ / "Library", "a file where the folder should be");
  write_sync_root_file("/x");
  EXPECT_FALSE(fs::exists(app_data()));
}

TEST(SettingsOperationsTest, EnsureDefaultMapping) {
  Settings s;
  s.ensure_default_mapping();
  // The second call finds the mapping added by the first and adds nothing.
  s.ensure_default_mapping();
  ASSERT_EQ(s.mappings.size(), 1u);
  EXPECT_EQ(s.mappings[0], (SyncMapping{"default", std::nullopt, "Alle Dateien", ""}));

  Settings disabled;
  // The last value is the enabled flag. A disabled mapping still counts as a mapping, so no
  // default is added beside it.
  disabled.mappings.push_back(SyncMapping{"m", std::nullopt, std::nullopt, "/l", true, false});
  disabled.ensure_default_mapping();
  EXPECT_EQ(disabled.mappings.size(), 1u);
}

// Two accounts share the id "b", to show which one a lookup picks. No active account is set, and
// callers choose one themselves.
Settings two_accounts() {
  Settings s;
  s.accounts = {
      AccountSettings{"a", "A", "https://a/", "/a", 10, {}, "a.example", true},
      AccountSettings{"b", "B", "https://b/", "/b", 20, {SyncMapping{"m", {}, {}, "/b/m"}}},
      AccountSettings{"b", "B2", "https://b2/", "/b2", 30},
  };
  return s;
}

TEST(SettingsOperationsTest, ApplyActiveAccountCopiesTheFirstMatchOnly) {
  Settings s = two_accounts();
  s.paused = false;
  s.active_account = "b";
  s.apply_active_account();
  EXPECT_EQ(s.api_base_url, "https://b/");
  EXPECT_EQ(s.sync_root, "/b");
  EXPECT_EQ(s.poll_interval_secs, 20u);
  EXPECT_EQ(s.mappings, s.accounts[1].mappings);
  EXPECT_FALSE(s.web_domain);

  s.active_account = "a";
  s.apply_active_account();
  EXPECT_TRUE(s.mappings.empty()) << "an empty list stays empty";
  // Account "a" is itself paused, so copying that flag would have turned this true.
  EXPECT_FALSE(s.paused) << "paused is not part of the working copy";

  Settings before = s;
  // "A" is the label of the first account but the id of none, so both calls below find no account
  // and leave the list alone.
  s.active_account = "A";
  s.apply_active_account();
  s.store_active_account();
  EXPECT_EQ(s.accounts, before.accounts) << "ids compare case-sensitively";
}

TEST(SettingsOperationsTest, StoreThenApplyChangesNothing) {
  Settings s = two_accounts();
  s.active_account = "b";
  s.apply_active_account();
  s.sync_root = "/new";
  s.mappings.push_back(SyncMapping{"n", "01F", "F", "/new/f"});
  // Edits to the working copy have to be stored before the next apply, which would otherwise
  // overwrite them with the account's old values. As with apply, the first "b" at index 1 is the
  // one written.
  s.store_active_account();
  EXPECT_EQ(s.accounts[1].sync_root, "/new");
  EXPECT_EQ(s.accounts[1].mappings.size(), 2u);
  EXPECT_EQ(s.accounts[2].sync_root, "/b2");
  Settings stored = s;
  s.apply_active_account();
  EXPECT_EQ(s, stored);

  // Without an active account there is nowhere to store to, so the changed sync root stays at the
  // top level.
  Settings none = two_accounts();
  none.sync_root = "/elsewhere";
  none.store_active_account();
  EXPECT_EQ(none.accounts, two_accounts().accounts);
}

TEST_F(WithHome, LoadWithoutAFileMakesThePrimaryAccountAndWritesNothing) {
  ScopedEnv api("ZAVO_API_URL", "https://API.Quilo.example:8443/");
  LogCapture log("QuiloRuzorur::settings");
  const Settings s = Settings::load();
  EXPECT_EQ(log.text(), "");
  ASSERT_EQ(s.accounts.size(), 1u);
  const AccountSettings& primary = s.accounts[0];
  EXPECT_EQ(primary.id, "primary");
  // The label is the host in lower case without the port, while the address below keeps the
  // spelling it was given.
  EXPECT_EQ(primary.label, "api.quilo.example");
  EXPECT_EQ(primary.api_base_url, "https://API.Quilo.example:8443/");
  EXPECT_EQ(primary.sync_root, home_ / "Quilo Ruzorur");
  ASSERT_EQ(primary.mappings.size(), 1u);
  EXPECT_EQ(primary.mappings[0].id, "default");
  EXPECT_EQ(s.active_account, "primary");
  EXPECT_FALSE(fs::exists(settings_file_path()));
}

TEST_F(WithHome, LoadNormalisesAccountsAndTheWorkingCopy) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const Settings&)> check;
  };
  const std::string head =
      R"({"api_base_url":"https://top/","poll_interval_secs":5,"paused":true,)";
  const Case cases[] = {
      {"active account names none of two",
       head + R"("active_account":"zz","accounts":[)"
              R"({"id":"x","label":"X","api_base_url":"https://x/","sync_root":"/x"},)"
              R"({"id":"y","label":"Y","api_base_url":"https://y/","sync_root":"/y"}]})",
       [](const Settings& s) {
         // The id "zz" matches no account, so the first one becomes active and is copied to the
         // top level. Its interval was left out and defaults to 60, which replaces the 5 from the
         // file.
         EXPECT_EQ(s.active_account, "x");
         EXPECT_EQ(s.api_base_url, "https://x/");
         EXPECT_EQ(s.poll_interval_secs, 60u);
         EXPECT_TRUE(s.mappings.empty()) << "the account lists no mapping";
         EXPECT_TRUE(s.paused) << "the top-level flag stays";
       }},
      {"no accounts and no mappings", head + R"("sync_root":"/top","mappings":[]})",
       [](const Settings& s) {
         ASSERT_EQ(s.accounts.size(), 1u);
         ASSERT_EQ(s.accounts[0].mappings.size(), 1u);
         EXPECT_EQ(s.accounts[0].mappings[0].local_path, "/top");
         EXPECT_FALSE(s.accounts[0].web_domain);
         EXPECT_TRUE(s.accounts[0].paused);
         EXPECT_EQ(s.accounts[0].label, "top");
       }},
  };
  fs::create_directories(settings_file_path().parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(settings_file_path(), c.text);
    c.check(Settings::load());
    // The normalised values stay in memory; loading does not write them back.
    EXPECT_EQ(read_file(settings_file_path()), c.text);
  }
}

TEST_F(WithHome, StateDatabasePathRefusesABadAccountId) {
  auto primary = state_db_path("primary");
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->filename(), "state.db");
  // The comparison is case-sensitive: "primary" alone gets the plain state.db, and other ids
  // become part of the file name. That is why "../x", which would lead out of the folder, and the
  // empty id are refused.
  EXPECT_EQ(state_db_path("Primary").value().filename(), "state-Primary.db");
  EXPECT_FALSE(state_db_path("../x"));
  EXPECT_FALSE(state_db_path(""));
}

}  // namespace
}  // namespace QuiloRuzorur::settings
