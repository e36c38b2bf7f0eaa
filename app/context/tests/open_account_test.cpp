// open_account against real SQLite files in a temporary HOME, the fake Quilo
// service and a real engine with its run loop.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "accounts_fixture.hpp"

namespace QuiloRuzorur::context::testing {
namespace {

using zavo_sync::engine::EngineMapping;

using OpenAccountTest = AccountsTest;

// Only the exact id "primary" maps to the bare "state.db"; other ids are put into the name
// unchanged. "Primary" differs by one capital and gives "state-Primary.db", and the dot in
// "work.2" is kept.
TEST_F(OpenAccountTest, TheDatabaseNameDependsOnTheExactId) {
  struct Case {
    std::string id;
    std::string file;
  };
  for (const auto& c : std::vector<Case>{{"primary", "state.db"},
                                         {"Primary", "state-Primary.db"},
                                         {"work.2", "state-work.2.db"}}) {
    auto opened = open(account(c.id));
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_TRUE(fs::is_regular_file(shared_dir() / c.file)) << c.id;
    EXPECT_EQ(context_->accounts.get().count(c.id), 1U);
  }
  EXPECT_EQ(context_->accounts.get().size(), 3U);
  EXPECT_EQ(log(), "");  // opening logs nothing itself
}

TEST_F(OpenAccountTest, AnInvalidIdFailsAndCreatesNothing) {
  // The explicit length 3 keeps the NUL byte inside the last id; built from the literal alone, the
  // string would end at "a" and be a different id.
  for (const std::string& id :
       std::vector<std::string>{"", "../x", "a/b", std::string("a\0b", 3)}) {
    auto opened = open(account(id));
    ASSERT_FALSE(opened) << "id " << id;
    EXPECT_EQ(opened.error().text(), "invalid account id");
  }
  // HOME is fresh for each test, so a missing folder means the id was refused before any directory
  // was made. Checking the id later in open_account would break this.
  EXPECT_FALSE(fs::exists(shared_dir()));
  EXPECT_FALSE(fs::exists(app_dir()));
  EXPECT_TRUE(context_->accounts.get().empty());
}

TEST_F(OpenAccountTest, ALegacyDatabaseIsMovedWithItsWalAndOpenedWithItsRowsUnchanged) {
  // A database with a row that lives only in its write-ahead log so far:
  // copied while open, the three files are a consistent snapshot.
  const fs::path scratch = home_ / "scratch" / "state-work.db";
  {
    // The store must stay open until the copies are made. SQLite normally folds the write-ahead
    // log into the database and deletes it when the last connection closes, and then there would
    // be no "-wal" file left to copy.
    auto store = zavo_state::store::Store::open(scratch, clock_).value();
    ASSERT_TRUE(store.set_kv("marker", "kept"));
    ASSERT_TRUE(fs::exists(scratch.string() + "-wal"));
    ASSERT_TRUE(fs::exists(scratch.string() + "-shm"));
    fs::create_directories(app_dir());
    for (const char* suffix : {"", "-wal", "-shm"}) {
      // The copies go to the app data folder, the legacy place, while the shared folder has no
      // database for "work" yet.
      fs::copy_file(scratch.string() + suffix, app_dir() / (std::string("state-work.db") + suffix));
    }
  }

  auto opened = open(account("work"));
  ASSERT_TRUE(opened) << opened.error().text();

  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(app_dir() / (std::string("state-work.db") + suffix))) << suffix;
  }
  EXPECT_TRUE(fs::exists(shared_dir() / "state-work.db"));
  // The row was still in the write-ahead log when copied, so finding it shows that the "-wal" file
  // moved together with the database under the matching name. A database moved alone would open
  // without the row.
  EXPECT_EQ(opened->store.get_kv("marker").value(), std::optional<std::string>("kept"));
}

TEST_F(OpenAccountTest, ABadBaseUrlFailsAfterTheDatabaseExistsAndRegistersNothing) {
  auto bad = account("work");
  bad.api_base_url = "not a url";

  auto opened = open(bad);

  ASSERT_FALSE(opened);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(opened.error().text().rfind("bad url: ", 0), 0U) << opened.error().text();
  // The file is there although the open failed: the store is opened before the URL is checked, and
  // the failure does not undo it. Only the entry in the accounts map is held back.
  EXPECT_TRUE(fs::is_regular_file(shared_dir() / "state-work.db"));
  EXPECT_TRUE(context_->accounts.get().empty());
}

TEST_F(OpenAccountTest, APausedAccountsEngineRunsAndReadsPaused) {
  auto paused = account("work");
  paused.paused = true;

  auto opened = open(paused);

  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(opened->engine.is_paused());
  EXPECT_TRUE(opened->engine.status().paused);
  // Paused is a state of a running engine, not a missing run loop, so the loop must be alive here
  // for a later resume to have something to act on.
  EXPECT_FALSE(opened->run_loop.ended());
  EXPECT_FALSE(open(account("other"))->engine.is_paused());
}

TEST_F(OpenAccountTest, AReopenReplacesTheEntryAndTheOldEngineRunsUntilShutDown) {
  auto first = open(account("work"));
  ASSERT_TRUE(first);
  auto second = open(account("work"));
  ASSERT_TRUE(second);

  // This is a copy of the map, so the shut-down below waits without holding the context's accounts
  // mutex.
  auto entries = context_->accounts.get();
  ASSERT_EQ(entries.size(), 1U);
  // The entry is the second runtime: its shut-down ends the second loop.
  ASSERT_TRUE(entries.at("work").shut_down(kGenerousWait));
  EXPECT_TRUE(second->run_loop.ended());
  EXPECT_FALSE(first->run_loop.ended());

  // The replaced engine still runs, and can be stopped and awaited.
  EXPECT_TRUE(first->shut_down(kGenerousWait));
}

TEST_F(OpenAccountTest, AnEngineShutDownAndAwaitedLetsThePurgeStartTheAccountAfresh) {
  auto first = open(account("work"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->store.set_kv("marker", "old"));

  // The order matters: the engine ends first, so that nothing syncs into the store any more, then
  // the entry leaves the map, and only then are the files deleted.
  ASSERT_TRUE(first->shut_down(kGenerousWait));
  context_->accounts.with([](auto& accounts) { accounts.erase("work"); });
  purge_account_data("work");
  EXPECT_FALSE(fs::exists(shared_dir() / "state-work.db"));

  auto second = open(account("work"));
  ASSERT_TRUE(second) << second.error().text();
  // The same id leads to the same file name, so a missing marker proves that the file was created
  // anew and not reopened.
  EXPECT_EQ(second->store.get_kv("marker").value(), std::nullopt);
}

TEST_F(OpenAccountTest, TheEngineGetsEveryMappingWithoutItsDisplayPathAndNoMirroring) {
  auto with_mappings = account("work");
  with_mappings.poll_interval_secs = 1;  // passed on as it is; the loop applies its own floor
  QuiloRuzorur::settings::SyncMapping whole;
  whole.id = "m1";
  // The root of the account has no folder id; the engine must get the empty value as such, and not
  // the "/" of the display path.
  whole.folder_id = std::nullopt;
  whole.folder_display_path = "/";
  whole.local_path = home_ / "Quilo Ruzorur";
  whole.include_subfolders = true;
  whole.enabled = true;
  QuiloRuzorur::settings::SyncMapping disabled;
  disabled.id = "m2";
  disabled.folder_id = "01HZX0000000000000000000AB";
  disabled.folder_display_path = "/Team/Docs";
  // The byte 0xff never occurs in valid UTF-8, so a conversion to text on the way to the engine
  // would change or reject this path. It is also relative, and must not be resolved against the
  // sync root.
  disabled.local_path = "relative/\xff-not-utf8";
  disabled.include_subfolders = false;
  // Disabled mappings are passed on with their flag, not filtered out, so the engine's list has
  // two entries here.
  disabled.enabled = false;
  disabled.excluded_folder_ids = {"01HZX0000000000000000000CD", "01HZX0000000000000000000EF"};
  disabled.excluded_local_paths = {"node_modules", "build/tmp"};
  with_mappings.mappings = {whole, disabled};

  auto opened = open(with_mappings);
  ASSERT_TRUE(opened) << opened.error().text();

  const auto settings = opened->engine.settings();
  EXPECT_EQ(settings.mirror_threshold_bytes, std::nullopt);
  EXPECT_FALSE(settings.mirror_contents);
  EXPECT_EQ(settings.sync_root, home_ / "Quilo Ruzorur");
  EXPECT_EQ(settings.poll_interval_secs, 1U);
  // The comparison covers order as well as content: "m1" stays before "m2", and the exclusion
  // lists keep their sequence.
  EXPECT_EQ(settings.mappings,
            (std::vector<EngineMapping>{{.id = "m1",
                                         .folder_id = std::nullopt,
                                         .local_path = home_ / "Quilo Ruzorur",
                                         .include_subfolders = true,
                                         .enabled = true,
                                         .excluded_folder_ids = {},
                                         .excluded_local_paths = {}},
                                        {.id = "m2",
                                         .folder_id = "01HZX0000000000000000000AB",
                                         .local_path = "relative/\xff-not-utf8",
                                         .include_subfolders = false,
                                         .enabled = false,
                                         .excluded_folder_ids = {"01HZX0000000000000000000CD",
                                                                 "01HZX0000000000000000000EF"},
                                         .excluded_local_paths = {"node_modules", "build/tmp"}}}));

  // A display path alone changes nothing the engine sees.
  auto renamed = with_mappings;
  // A new id gives this opening its own database and map entry beside the first. Since the
  // settings still compare equal, neither the account id nor the display path reaches them.
  renamed.id = "work2";
  renamed.mappings[1].folder_display_path = "/Elsewhere";
  auto reopened = open(renamed);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->engine.settings(), settings);
}

}  // namespace
}  // namespace QuiloRuzorur::context::testing
