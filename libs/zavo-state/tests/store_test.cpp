/*
 * Runs the SQLite-backed state store against real database files and checks what callers can rely
 * on: file permissions, stored forms of times and cursors, the job queue, path rewriting,
 * transactions, crash recovery and the order of waiting writers. A fixture opens one store per
 * test in a fresh folder and drives it with a manual clock, so due times and timestamps are exact.
 * Expected state is often read, or damaged, through a separate raw connection that bypasses the
 * store and so sees committed data only. The crash tests fork a child that kills itself, and must
 * close the fixture's store before the fork. The concurrency tests hand copies of the store to
 * other threads; the copies share one pool, while an open transaction belongs to the thread that
 * began it.
 */
#include "zavo_state/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "zavo_state/sqlite.hpp"

namespace zavo_state::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zavo_core::ErrorChain;
using zavo_core::fail;
using zavo_core::Result;
using zavo_core::time::ManualClock;
using zavo_core::time::parse_rfc3339;

// The parse result is dereferenced unchecked, so callers must pass a valid RFC 3339 text.
Timestamp at(std::string_view rfc3339) { return *parse_rfc3339(rfc3339); }

// A store in a fresh temporary folder, driven by a manual clock.
class StoreTest : public ::testing::Test {
 protected:
  // The path goes through a "group" folder that is not created here, so each open in this fixture
  // also relies on the store to create missing parents. mkdtemp writes the final name into its
  // argument, which is why the pattern is a writable array and not a literal.
  void SetUp() override {
    char pattern[] = "/tmp/zavo-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ / "group" / "state.db";
    auto opened = Store::open(path_, clock_);
    ASSERT_TRUE(opened) << opened.error().text();
    store_.emplace(std::move(*opened));
  }
  // The store is closed before its folder is removed. The error_code form of remove_all keeps a
  // failed cleanup from throwing out of the teardown.
  void TearDown() override {
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Valid only while store_ holds a value: a test that resets it must call reopen() or use a Store
  // of its own before calling this again.
  Store& store() { return *store_; }
  // Opens the store anew with other limits.
  void reopen(const StoreLimits& limits) {
    // The old store goes first, so that its connections with the old limits are not open beside
    // the new ones. The data survives, since path_ stays the same.
    store_.reset();
    auto opened = Store::open(path_, clock_, limits);
    ASSERT_TRUE(opened) << opened.error().text();
    store_.emplace(std::move(*opened));
  }
  // Size in bytes of the write-ahead log beside the database. A log that does not exist counts as
  // 0, since SQLite may remove it when the last connection closes.
  std::uintmax_t log_size() const {
    std::error_code ec;
    const auto size = fs::file_size(path_.string() + "-wal", ec);
    return ec ? 0 : size;
  }

  // A second, raw connection for looking at (or damaging) the file directly.
  sqlite::Connection raw() {
    // Each call opens a new connection outside the store's pool. It therefore takes no part in the
    // store's transactions or turns, and sees only what has been committed.
    auto connection = sqlite::Connection::open(path_);
    EXPECT_TRUE(connection);
    return std::move(*connection);
  }
  // Returns the first column of the first row as text. A NULL comes back as "<null>", which keeps
  // it apart from an empty string. The statement is declared after its connection, so it is
  // destroyed first.
  std::string raw_text(const std::string& sql) {
    auto connection = raw();
    auto statement = connection.prepare(sql);
    EXPECT_TRUE(statement) << statement.error().text();
    auto row = statement->step();
    EXPECT_TRUE(row && *row) << sql;
    return statement->text(0).value_or("<null>");
  }
  void raw_execute(const std::string& sql) {
    // The temporary connection lives until the end of this statement, so the change is committed
    // and the connection closed before the result is looked at.
    auto result = raw().execute(sql);
    ASSERT_TRUE(result) << result.error().text();
  }

  // Builds a record whose name is the last part of the path: "/r/a.txt" gives "a.txt". The name is
  // taken before the path is moved from. The update time is fixed, so two calls with the same
  // arguments compare equal, and a stored row can be checked against a freshly built one.
  static ItemRecord item(std::string ulid, std::string path) {
    ItemRecord record;
    record.ulid = std::move(ulid);
    record.name = fs::path(path).filename().string();
    record.local_path = std::move(path);
    record.version_number = 1;
    record.size = 10;
    record.mtime_unix = 1'700'000'000;
    record.updated_at = at("2024-01-02T03:04:05Z");
    return record;
  }
  // The braces evaluate their values from left to right, so the name is read from the path before
  // the last element moves it away. Parentheses would not promise that order.
  static FolderRecord folder(std::string ulid, std::string path) {
    return FolderRecord{std::move(ulid), fs::path(path).filename().string(), std::nullopt,
                        std::move(path)};
  }

  fs::path dir_;
  fs::path path_;
  // Declared before store_ and so destroyed after it: the store reads its time from this object,
  // and advancing it here changes what the store sees as now.
  ManualClock clock_{at("2024-05-06T07:08:09Z")};
  // Optional, so that a test can close the store midway, before a fork or a second open.
  std::optional<Store> store_;
};

// SetUp has already opened the store, so the test only inspects what that left on disk.
TEST_F(StoreTest, OpenCreatesTheFolderAndTheWholeSchemaInWalMode) {
  EXPECT_TRUE(fs::exists(path_));
  // Its listing names the account's database: only the user may open it.
  EXPECT_EQ(fs::status(path_.parent_path()).permissions(), fs::perms::owner_all);
  auto connection = raw();
  // Lists the schema objects of one type in name order, so that they can be compared with a fixed
  // list. SQLite's own objects, such as the automatic indexes behind primary keys, begin with
  // "sqlite_" and are left out.
  auto names = [&](const char* type) {
    auto statement =
        connection.prepare(std::string("SELECT name FROM sqlite_master WHERE type = '") + type +
                           "' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    std::vector<std::string> found;
    while (*statement->step()) found.push_back(*statement->text(0));
    return found;
  };
  EXPECT_EQ(names("table"), (std::vector<std::string>{"conflicts", "folder_decisions", "folders",
                                                      "items", "jobs", "kv", "upload_sessions"}));
  EXPECT_EQ(names("index"), (std::vector<std::string>{
                                "idx_folders_local_path", "idx_folders_parent", "idx_items_folder",
                                "idx_items_local_path", "idx_jobs_state_next"}));
  // WAL mode is recorded in the database file, so a new connection that never asked for it still
  // reports it.
  EXPECT_EQ(raw_text("PRAGMA journal_mode"), "wal");
}

// The database names every file of the account: no other local user may
// read it, nor its log and shared memory, whatever the file-creation mask.
TEST_F(StoreTest, TheDatabaseAndItsCompanionsAreOwnerOnly) {
  // Keeps the permission bits and drops the file type that st_mode also carries, so the result can
  // be compared with 0600 directly.
  const auto mode_of = [](const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    return info.st_mode & 07777;
  };
  // The suffixes are appended to the native name, because joining with "/" would make "-wal" a
  // file inside a folder.
  const auto companions = [](const fs::path& file) {
    return std::vector<fs::path>{file, fs::path(file.native() + "-wal"),
                                 fs::path(file.native() + "-shm")};
  };
  // A mask of 022 leaves read permission to group and others, so the 0600 checked below has to
  // come from the store. The mask belongs to the whole process and is put back after the second
  // open.
  const mode_t previous_mask = ::umask(022);
  const fs::path fresh = dir_ / "fresh" / "state-b.db";
  {
    auto opened = Store::open(fresh, clock_);
    ASSERT_TRUE(opened) << opened.error().text();
    // The write brings the log and the shared memory file into being. They are checked inside this
    // block, while the store is open, because closing the last connection normally removes them.
    ASSERT_TRUE(opened->set_cursor(7));
    for (const auto& file : companions(fresh)) EXPECT_EQ(mode_of(file), 0600u) << file;
  }
  // Left readable by an earlier version: narrowed when opened again.
  store_.reset();
  for (const auto& file : companions(path_)) {
    // The closed store has usually taken its companions with it, so missing ones are made here as
    // empty files. Append mode creates a file without cutting one that is already there.
    if (!fs::exists(file)) std::ofstream(file.native(), std::ios::app).flush();
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  }
  auto reopened = Store::open(path_, clock_);
  ::umask(previous_mask);
  ASSERT_TRUE(reopened) << reopened.error().text();
  for (const auto& file : companions(path_)) EXPECT_EQ(mode_of(file), 0600u) << file;
}

// The schema is applied to tables that already hold rows, twice through migrate() and once more by
// the new open. Comparing whole records afterwards shows that no column was reset on the way.
TEST_F(StoreTest, ReopeningKeepsEveryRowAndTheSchemaRunsAgainHarmlessly) {
  ASSERT_TRUE(store().upsert_item(item("01A", "/r/a.txt")));
  ASSERT_TRUE(store().upsert_folder(folder("01F", "/r")));
  ASSERT_TRUE(store().set_cursor(42));
  ASSERT_TRUE(store().enqueue_job("download", R"({"kind":"download"})"));
  ASSERT_TRUE(store().migrate());
  ASSERT_TRUE(store().migrate());

  store_.reset();
  auto reopened = Store::open(path_, clock_);
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_EQ(reopened->get_item("01A").value(), item("01A", "/r/a.txt"));
  EXPECT_EQ(reopened->get_folder("01F").value(), folder("01F", "/r"));
  EXPECT_EQ(reopened->get_cursor().value(), 42);
  EXPECT_EQ(reopened->recent_jobs(10).value().size(), 1u);
}

// "?" and "#" are ordinary characters of a file name, and a relative name
// beginning with "file:" is a file, not an address with options.
TEST_F(StoreTest, PathsAreAlwaysPlainFileNames) {
  // Read as an address, the name would end at the first "?" and the option would ask for read-only
  // access. The write succeeding and the full name existing on disk rule out both.
  fs::path odd = dir_ / "we?ird#dir" / "state?mode=ro#x.db";
  auto store = Store::open(odd, clock_);
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE(store->set_cursor(7));
  EXPECT_TRUE(fs::exists(odd));

  fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  // As an address this would open a database in memory and leave no file, which the existence
  // check below would catch. The working folder is changed back before the write, so the store
  // must keep working after the relative name has stopped pointing to its file.
  auto relative = Store::open("file:state.db?mode=memory", clock_);
  fs::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error().text();
  ASSERT_TRUE(relative->set_cursor(8));
  EXPECT_TRUE(fs::exists(dir_ / "file:state.db?mode=memory"));
}

TEST_F(StoreTest, FailuresAreSqliteErrorsNotTypedErrors) {
  // A regular file stands where a folder is needed, so the open must fail. text() gives the
  // outermost description, while find() reaches the SQLite error that caused it further down the
  // chain.
  fs::path blocked = dir_ / "a-file";
  { std::ofstream(blocked) << "x"; }
  auto opened = Store::open(blocked / "state.db", clock_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "opening sqlite pool");
  ASSERT_NE(opened.error().find<sqlite::SqliteError>(), nullptr);
  EXPECT_EQ(opened.error().find<sqlite::SqliteError>()->primary_code(), SQLITE_CANTOPEN);
  EXPECT_EQ(opened.error().typed(), nullptr);

  // Removing the table behind the open store's back makes an ordinary read fail. It must come back
  // as an error and not as "no such item", which get_item reports as a success with an empty
  // value.
  raw_execute("DROP TABLE items");
  auto read = store().get_item("01A");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().text().find("no such table: items"), std::string::npos);
  EXPECT_EQ(read.error().typed(), nullptr);
}

// A value that cannot be bound would otherwise leave the previous call's
// value of a reused statement in its place.
TEST_F(StoreTest, AStatementWithAFailedBindNeverRuns) {
  auto connection = raw();
  auto insert = connection.prepare("INSERT INTO kv(key, value) VALUES(?, ?)");
  ASSERT_TRUE(insert);
  // Three values for two parameters: the third fails with SQLITE_RANGE although the first two fit.
  // bind_all itself reports nothing; the failure is kept and returned by the next step().
  insert->bind_all("cursor", "1", "one too many");
  auto ran = insert->step();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().find<sqlite::SqliteError>()->primary_code(), SQLITE_RANGE);
  // The reset also clears the kept bind failure, so the same statement can be bound again and run.
  // The read in between goes through the store and shows that the refused step inserted no row.
  insert->reset();
  EXPECT_EQ(store().get_kv("cursor").value(), std::nullopt);
  insert->bind_all("cursor", "2");
  ASSERT_TRUE(insert->run());
  EXPECT_EQ(store().get_cursor().value(), 2);
}

TEST(StoreTime, WritesUtcWithPlusZeroAndTheShortestExactFraction) {
  const Timestamp second = at("2024-01-02T03:04:05Z");
  EXPECT_EQ(format_store_time(second), "2024-01-02T03:04:05+00:00");
  // The fraction grows in groups of three digits until it is exact: 500 ms needs three, 1500 µs
  // needs six (001500) and 7 ns needs nine. A whole second gets none.
  EXPECT_EQ(format_store_time(second + 500ms), "2024-01-02T03:04:05.500+00:00");
  EXPECT_EQ(format_store_time(second + 1500us), "2024-01-02T03:04:05.001500+00:00");
  EXPECT_EQ(format_store_time(second + 7ns), "2024-01-02T03:04:05.000000007+00:00");
  // An offset is converted to UTC, so 03:04:05 at +02:00 is 01:04:05Z. The second argument is what
  // comes back when the text cannot be parsed.
  EXPECT_EQ(parse_store_time("2024-01-02T03:04:05+02:00", {}), at("2024-01-02T01:04:05Z"));
  EXPECT_EQ(parse_store_time("not a time", second), second);
}

TEST_F(StoreTest, StoredTimesReadAsUtcAndUnreadableOnesAsNow) {
  ASSERT_TRUE(store().upsert_item(item("01A", "/a")));
  ASSERT_TRUE(store().upsert_item(item("01B", "/b")));
  // Other forms than the store's own are written past it: one with an offset, and one that is no
  // time at all.
  raw_execute("UPDATE items SET updated_at = '2024-01-02T03:04:05+02:00' WHERE ulid = '01A'");
  raw_execute("UPDATE items SET updated_at = 'yesterday' WHERE ulid = '01B'");
  EXPECT_EQ(store().get_item("01A").value()->updated_at, at("2024-01-02T01:04:05Z"));
  // An unreadable time is no error: the row is still returned, with the store's current time in
  // place of the stored one. The manual clock stands still, so the two are exactly equal.
  EXPECT_EQ(store().get_item("01B").value()->updated_at, clock_.now());

  auto with_fraction = item("01C", "/c");
  with_fraction.updated_at = at("2024-01-02T03:04:05Z") + 1500us;
  ASSERT_TRUE(store().upsert_item(with_fraction));
  EXPECT_EQ(raw_text("SELECT updated_at FROM items WHERE ulid = '01C'"),
            "2024-01-02T03:04:05.001500+00:00");
  EXPECT_EQ(store().get_item("01C").value()->updated_at, with_fraction.updated_at);
}

// Times of any year are written and read back equal; before, a stored
// 2300-01-01 overflowed.
TEST_F(StoreTest, TimesOfEveryYearRoundTripThroughTheStore) {
  // A signed 64-bit count of nanoseconds since 1970 reaches from 1677-09-21 to 2262-04-11. The
  // second and third cases lie a day outside either end, and the others far beyond it.
  const std::pair<const char*, const char*> cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00"},
      {"1677-09-20T00:00:00.5Z", "1677-09-20T00:00:00.500+00:00"},
      {"2262-04-12T00:00:00Z", "2262-04-12T00:00:00+00:00"},
      {"2300-01-01T00:00:00+00:00", "2300-01-01T00:00:00+00:00"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999+00:00"},
  };
  for (const auto& [text, stored] : cases) {
    SCOPED_TRACE(text);
    // The id stays the same for each case, so each upsert replaces the row of the one before and
    // must overwrite its time.
    auto row = item("01T", "/t");
    row.updated_at = at(text);
    ASSERT_TRUE(store().upsert_item(row));
    EXPECT_EQ(raw_text("SELECT updated_at FROM items WHERE ulid = '01T'"), stored);
    EXPECT_EQ(store().get_item("01T").value()->updated_at, row.updated_at);
  }
  // The conversion of offsets must hold beyond that range too: 01:00 at +01:00 is midnight UTC.
  raw_execute("UPDATE items SET updated_at = '2300-01-01T01:00:00+01:00' WHERE ulid = '01T'");
  EXPECT_EQ(store().get_item("01T").value()->updated_at, at("2300-01-01T00:00:00Z"));
}

// A missing value and an unreadable one both mean "start from 0", but a read that fails must be an
// error, or the caller would start over because of a database problem.
TEST_F(StoreTest, CursorReadsZeroForNothingOrNonsenseButFailsOnAFailedRead) {
  EXPECT_EQ(store().get_cursor().value(), 0);
  ASSERT_TRUE(store().set_cursor(-5));
  EXPECT_EQ(raw_text("SELECT value FROM kv WHERE key = 'cursor'"), "-5");
  EXPECT_EQ(store().get_cursor().value(), -5);

  struct Case {
    const char* stored;
    std::int64_t expected;
  };
  // The whole text has to be one optional sign followed by digits, and the number has to fit 64
  // bits. "12abc" therefore gives 0 and not 12, a leading space is refused, and one above
  // INT64_MAX gives 0 instead of wrapping or being cut to the maximum.
  for (const Case& c :
       {Case{"12abc", 0}, Case{"+7", 7}, Case{"", 0}, Case{" 3", 0}, Case{"+-3", 0},
        Case{"9223372036854775807", INT64_MAX}, Case{"9223372036854775808", 0}, Case{"-", 0}}) {
    ASSERT_TRUE(store().set_kv("cursor", c.stored));
    EXPECT_EQ(store().get_cursor().value(), c.expected) << '"' << c.stored << '"';
  }

  raw_execute("DROP TABLE kv");
  EXPECT_FALSE(store().get_cursor());
}

// Follows two jobs to their ends: one is completed, the other fails ten times. The clock moves
// only where the test says so, which makes each due time exact.
TEST_F(StoreTest, JobLifecycleTenthFailureIsFinal) {
  auto first = store().enqueue_job("download", "{\"a\":1}");
  auto second = store().enqueue_job("upload", "{\"b\":2}");
  ASSERT_TRUE(first && second);
  EXPECT_LT(*first, *second);

  auto due = store().next_job().value();
  ASSERT_TRUE(due);
  // A new job is pending with no attempts and no error, and is due from the moment it was queued.
  // The job with the lower id comes first when both are due.
  EXPECT_EQ(*due, (JobRecord{*first, "download", "{\"a\":1}", "pending", 0, clock_.now(), {}}));

  ASSERT_TRUE(store().fail_job(*first, "network: down", 60));
  EXPECT_EQ(store().next_job().value()->id, *second);  // the first waits its delay
  ASSERT_TRUE(store().complete_job(*second));
  EXPECT_EQ(store().next_job().value(), std::nullopt);

  // The first failure asked for 60 seconds, so the job is due exactly now: the due time itself
  // already counts. With the second job done, each next_job() in the loop can only return the
  // first one.
  clock_.advance(60s);
  for (int failure = 2; failure <= 9; ++failure) {
    auto job = store().next_job().value();
    ASSERT_TRUE(job) << failure;
    ASSERT_TRUE(store().fail_job(job->id, "try " + std::to_string(failure), 0));
  }
  auto ninth = store().next_job().value();
  ASSERT_TRUE(ninth);  // delay 0: due again at once
  EXPECT_EQ(ninth->state, "pending");
  EXPECT_EQ(ninth->attempts, 9);
  EXPECT_EQ(ninth->last_error, "try 9");

  // This failure takes the attempts from 9 to 10 and the state from "pending" to "failed". No wait
  // brings the job back, which the day added to the clock shows.
  ASSERT_TRUE(store().fail_job(*first, "try 10", 0));
  clock_.advance(24h);
  EXPECT_EQ(store().next_job().value(), std::nullopt);
  auto jobs = store().recent_jobs(10).value();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, *second);  // newest first
  EXPECT_EQ(jobs[0].state, "done");
  EXPECT_EQ(jobs[1].state, "failed");
  EXPECT_EQ(jobs[1].attempts, 10);
  EXPECT_TRUE(store().recent_jobs(0).value().empty());
  EXPECT_EQ(store().recent_jobs(1).value().size(), 1u);
}

TEST_F(StoreTest, RewritePathPrefixMatchesExactlyAndKeepsTheRestWhole) {
  // Holds the prefix itself, paths below it, and near misses: "/r/ab" and "/r/a_x" share the
  // letters but not the folder, "/r/A/x" differs in case, and "/r/Äx/ü" continues the name after a
  // letter of two bytes.
  const std::vector<std::string> paths = {"/r/a",   "/r/a/x", "/r/a/x/y", "/r/ab",
                                          "/r/A/x", "/r/a_x", "/r/%/p",   "/r/zz",
                                          "/r/Ä",   "/r/Ä/ü", "/r/Äx/ü"};
  int n = 0;
  for (const auto& p : paths) {
    ASSERT_TRUE(store().upsert_item(item("I" + std::to_string(n), p)));
    ASSERT_TRUE(store().upsert_folder(folder("F" + std::to_string(n), p)));
    ++n;
  }
  // The number in an id is the index of its path, so expected[i] belongs to both I<i> and F<i>.
  // Items and folders must have been rewritten alike.
  auto expect_paths = [&](const std::vector<std::string>& expected) {
    for (size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(store().get_item("I" + std::to_string(i)).value()->local_path, expected[i]) << i;
      EXPECT_EQ(store().get_folder("F" + std::to_string(i)).value()->local_path, expected[i]) << i;
    }
  };

  // A path matches when it equals the prefix or goes on with "/" after it. With "/r/Ä" the prefix
  // has 4 characters but 5 bytes: cutting "/r/Ä/ü" after 5 characters would lose the slash and
  // give "/r/Ölü".
  ASSERT_TRUE(store().rewrite_path_prefix("/r/a", "/r/b"));
  ASSERT_TRUE(store().rewrite_path_prefix("/r/_", "/r/never"));  // "_" is no wildcard
  ASSERT_TRUE(store().rewrite_path_prefix("/r/%", "/r/pct"));    // "%" only matches itself
  ASSERT_TRUE(store().rewrite_path_prefix("/r/Ä", "/r/Öl"));     // counted in characters
  expect_paths({"/r/b", "/r/b/x", "/r/b/x/y", "/r/ab", "/r/A/x", "/r/a_x", "/r/pct/p", "/r/zz",
                "/r/Öl", "/r/Öl/ü", "/r/Äx/ü"});
}

// The folders are rewritten first and the items only when that worked; the
// two statements are not one transaction.
TEST_F(StoreTest, RewritePathPrefixDoesFoldersFirst) {
  ASSERT_TRUE(store().upsert_item(item("I", "/r/a/x")));
  ASSERT_TRUE(store().upsert_folder(folder("F", "/r/a")));
  // With the items table out of the way the second statement fails, and the folder keeps its new
  // path although the call as a whole reports an error.
  raw_execute("ALTER TABLE items RENAME TO items_gone");
  EXPECT_FALSE(store().rewrite_path_prefix("/r/a", "/r/b"));
  EXPECT_EQ(store().get_folder("F").value()->local_path, "/r/b");

  raw_execute("ALTER TABLE items_gone RENAME TO items");
  // Now the first statement fails, so the item, whose path still begins with "/r/a", must stay as
  // it was.
  raw_execute("ALTER TABLE folders RENAME TO folders_gone");
  EXPECT_FALSE(store().rewrite_path_prefix("/r/a", "/r/c"));
  EXPECT_EQ(store().get_item("I").value()->local_path, "/r/a/x");
}

// "Ä" and "ä" are different letters to this lookup, so a path with an umlaut is found only when
// that letter has the stored case, whatever the case of the ASCII letters around it.
// get_item_by_path compares exactly.
TEST_F(StoreTest, CaseInsensitiveLookupFoldsOnlyAsciiLetters) {
  ASSERT_TRUE(store().upsert_item(item("01A", "/Root/Foto.JPG")));
  ASSERT_TRUE(store().upsert_item(item("01B", "/Root/Ärger.txt")));
  EXPECT_EQ(store().find_item_by_path_ci("/root/foto.jpg").value()->ulid, "01A");
  EXPECT_EQ(store().find_item_by_path_ci("/ROOT/Ärger.TXT").value()->ulid, "01B");
  EXPECT_EQ(store().find_item_by_path_ci("/root/ärger.txt").value(), std::nullopt);
  EXPECT_EQ(store().get_item_by_path("/root/foto.jpg").value(), std::nullopt);
  EXPECT_EQ(store().get_item_by_path("/Root/Foto.JPG").value()->ulid, "01A");
}

// A second insert for the same id reports success but changes nothing, so repeating an insert
// cannot overwrite the first details or a decision already recorded. Changing a decision takes
// set_folder_decision.
TEST_F(StoreTest, DuplicateInsertsKeepTheFirstRow) {
  ASSERT_TRUE(store().insert_conflict("01C", "a (Konflikt).txt", std::nullopt, "/r/a1"));
  clock_.advance(1s);
  ASSERT_TRUE(store().insert_conflict("01C", "other.txt", std::string("01O"), "/r/a2"));
  auto conflicts = store().list_open_conflicts().value();
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].name, "a (Konflikt).txt");
  EXPECT_EQ(conflicts[0].local_path, "/r/a1");
  EXPECT_EQ(conflicts[0].original_item_ulid, std::nullopt);

  // The size is above what 32 bits can hold, so it must be kept as a 64-bit value from the bind to
  // the read.
  ASSERT_TRUE(store().insert_folder_decision("01F", "Big", 5'000'000'000, "pending"));
  ASSERT_TRUE(store().insert_folder_decision("01F", "Big", 1, "sync"));
  EXPECT_EQ(store().get_folder_decision("01F").value(), "pending");
  EXPECT_EQ(store().list_pending_folder_decisions().value().at(0).size_bytes, 5'000'000'000);
}

TEST_F(StoreTest, ConflictsAndDecisionsListInOrderAndLeaveTheLists) {
  // Both conflicts carry the same time, so only their ids can order them. The clock moves between
  // the two decisions instead, because those are ordered by time.
  ASSERT_TRUE(store().insert_conflict("01A", "a", std::nullopt, "/a"));
  ASSERT_TRUE(store().insert_conflict("01B", "b", std::string("01X"), "/b"));
  ASSERT_TRUE(store().insert_folder_decision("F1", "one", 1, "pending"));
  clock_.advance(1s);
  ASSERT_TRUE(store().insert_folder_decision("F2", "two", 2, "pending"));

  auto conflicts = store().list_open_conflicts().value();
  ASSERT_EQ(conflicts.size(), 2u);
  EXPECT_EQ(conflicts[0].item_ulid, "01B");  // highest id first
  EXPECT_EQ(conflicts[0].original_item_ulid, "01X");
  auto decisions = store().list_pending_folder_decisions().value();
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[0].folder_ulid, "F2");  // newest first

  // A conflict is dismissed by its row id, not by the id of the item. A decided folder leaves the
  // pending list, but its decision stays readable.
  ASSERT_TRUE(store().dismiss_conflict(conflicts[0].id));
  ASSERT_TRUE(store().set_folder_decision("F2", "exclude"));
  EXPECT_EQ(store().list_open_conflicts().value().size(), 1u);
  EXPECT_EQ(store().list_pending_folder_decisions().value().size(), 1u);
  EXPECT_EQ(store().get_folder_decision("F2").value(), "exclude");
  EXPECT_EQ(store().get_folder_decision("none").value(), std::nullopt);

  // Operations on rows that do not exist succeed and change nothing.
  EXPECT_TRUE(store().dismiss_conflict(999));
  EXPECT_TRUE(store().set_folder_decision("none", "sync"));
  EXPECT_TRUE(store().delete_item("none"));
  EXPECT_TRUE(store().complete_job(999));
  EXPECT_EQ(store().list_open_conflicts().value().size(), 1u);
}

TEST_F(StoreTest, JsonFormsKeepFieldOrderAndWriteZ) {
  // ordered_json writes keys in the order they were added, where plain json would sort them. An
  // absent original is written as null and not left out, and times end in "Z" here although the
  // database holds "+00:00".
  ConflictRecord conflict{
      3, "01C", "a.txt", std::nullopt, "/r/a.txt", at("2024-01-02T03:04:05Z") + 500ms};
  EXPECT_EQ(nlohmann::ordered_json(conflict).dump(),
            R"({"id":3,"item_ulid":"01C","name":"a.txt","original_item_ulid":null,)"
            R"("local_path":"/r/a.txt","created_at":"2024-01-02T03:04:05.500Z"})");
  conflict.original_item_ulid = "01O";
  EXPECT_EQ(nlohmann::ordered_json(conflict)["original_item_ulid"], "01O");

  std::vector<FolderDecisionRecord> decisions{
      {"01F", "Fotos", 123, "pending", at("2024-01-02T03:04:05Z")}};
  EXPECT_EQ(nlohmann::ordered_json(decisions).dump(),
            R"([{"folder_ulid":"01F","name":"Fotos","size_bytes":123,"decision":"pending",)"
            R"("created_at":"2024-01-02T03:04:05Z"}])");
}

// Sets the optional fields once and then clears them, because an upsert must write NULL over an
// old value and not keep it.
TEST_F(StoreTest, ItemsAndFoldersUpsertMoveAndDelete) {
  ItemRecord full = item("01A", "/r/a.txt");
  full.folder_ulid = "01F";
  full.sha256 = std::string(64, 'a');
  full.locked_by_user_id = -3;
  ASSERT_TRUE(store().upsert_item(full));
  EXPECT_EQ(store().get_item("01A").value(), full);

  full.name = "b.txt";
  full.version_number = 2;
  full.sha256.reset();
  full.locked_by_user_id.reset();
  ASSERT_TRUE(store().upsert_item(full));
  EXPECT_EQ(store().get_item("01A").value(), full);

  // A move changes path, name and folder together and stamps the row with the clock's time,
  // replacing the fixed time from item(). Passing no folder clears the old one.
  ASSERT_TRUE(store().move_item("01A", "/r/sub/c.txt", "c.txt", std::nullopt));
  auto moved = store().get_item("01A").value();
  EXPECT_EQ(moved->local_path, "/r/sub/c.txt");
  EXPECT_EQ(moved->folder_ulid, std::nullopt);
  EXPECT_EQ(moved->updated_at, clock_.now());

  FolderRecord sub{"01S", "sub", std::string("01F"), "/r/sub"};
  ASSERT_TRUE(store().upsert_folder(sub));
  sub.name = "Sub";
  ASSERT_TRUE(store().upsert_folder(sub));
  EXPECT_EQ(store().get_folder_by_path("/r/sub").value(), sub);
  EXPECT_EQ(store().list_folders().value(), std::vector<FolderRecord>{sub});

  auto in_sub = item("01B", "/r/sub/d.txt");
  in_sub.folder_ulid = "01S";
  ASSERT_TRUE(store().upsert_item(in_sub));
  // Items are chosen by their folder id and not by their path: 01B goes, while 01A stays, although
  // its path also lies below "/r/sub", because the move left it without a folder.
  ASSERT_TRUE(store().delete_items_in_folder("01S"));
  ASSERT_TRUE(store().delete_folder("01S"));
  EXPECT_EQ(store().list_items().value().size(), 1u);
  EXPECT_EQ(store().count_items().value(), 1);
  EXPECT_TRUE(store().list_folders().value().empty());
  ASSERT_TRUE(store().delete_item("01A"));
  EXPECT_TRUE(store().list_items().value().empty());
  EXPECT_EQ(store().count_items().value(), 0);
}

// The count is taken once and then kept by the writes: it must follow
// every kind of item write exactly, as a fresh count of the table would.
TEST_F(StoreTest, TheKeptItemCountFollowsEveryItemWrite) {
  // Counts the rows on a raw connection, independently of the number the store keeps. This works
  // because the writes here commit one by one.
  const auto counted = [&] { return std::stoll(raw_text("SELECT COUNT(*) FROM items")); };
  ASSERT_TRUE(store().upsert_item(item("01A", "/r/a.txt")));
  // This first call takes the count from the table; the writes that follow have to keep it right.
  EXPECT_EQ(store().count_items().value(), 1);

  auto in_sub = item("01B", "/r/sub/b.txt");
  in_sub.folder_ulid = "01S";
  auto also_in_sub = item("01C", "/r/sub/c.txt");
  also_in_sub.folder_ulid = "01S";
  // Starting from one row the counts are 2, 2, 3, 3, 2, 2, 0 and 1. The cases that add or remove
  // nothing matter as much as the others: an upsert over an existing row must not add one, and
  // deleting a missing row must not subtract one.
  const std::vector<std::pair<std::string, std::function<bool()>>> writes = {
      {"new row", [&] { return bool(store().upsert_item(in_sub)); }},
      {"same row again", [&] { return bool(store().upsert_item(in_sub)); }},
      {"another new row", [&] { return bool(store().upsert_item(also_in_sub)); }},
      {"moved row", [&] { return bool(store().move_item("01A", "/r/x.txt", "x.txt", {})); }},
      {"row deleted", [&] { return bool(store().delete_item("01A")); }},
      {"no such row deleted", [&] { return bool(store().delete_item("01Z")); }},
      {"two rows of a folder deleted", [&] { return bool(store().delete_items_in_folder("01S")); }},
      {"row again", [&] { return bool(store().upsert_item(item("01A", "/r/a.txt"))); }},
  };
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(write());
    EXPECT_EQ(store().count_items().value(), counted());
  }
  // A write that fails changes nothing, the count neither.
  auto broken = item("01D", "/r/d.txt");
  // The trigger makes SQLite refuse each insert into the table, so the upsert fails after the
  // store has begun it.
  raw_execute("CREATE TRIGGER refuse BEFORE INSERT ON items BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_FALSE(store().upsert_item(broken));
  EXPECT_EQ(store().count_items().value(), counted());
}

// Sessions are kept per local path, so the second save replaces the upload id and time of the
// first instead of adding a row.
TEST_F(StoreTest, UploadSessionsSaveReplaceAndDelete) {
  UploadSessionRecord session{"/r/big.bin", "up-1", std::string(64, 'b'), clock_.now()};
  ASSERT_TRUE(store().save_upload_session(session));
  session.upload_id = "up-2";
  session.created_at += 5s;
  ASSERT_TRUE(store().save_upload_session(session));
  EXPECT_EQ(store().get_upload_session("/r/big.bin").value(), session);
  ASSERT_TRUE(store().delete_upload_session("/r/big.bin"));
  EXPECT_EQ(store().get_upload_session("/r/big.bin").value(), std::nullopt);
}

// ---- transactions ----

TEST_F(StoreTest, ATransactionsWritesAppearTogetherAtItsCommit) {
  ASSERT_TRUE(store().upsert_item(item("01A", "/r/a.txt")));
  ASSERT_EQ(store().count_items().value(), 1);
  const auto rows_seen_outside = [&] { return std::stoll(raw_text("SELECT COUNT(*) FROM items")); };
  {
    // The scope is bound to this thread, so the plain store() calls below join it without being
    // handed the transaction.
    auto transaction = store().transaction();
    ASSERT_TRUE(transaction) << transaction.error().text();
    ASSERT_TRUE(store().upsert_item(item("01B", "/r/b.txt")));
    ASSERT_TRUE(store().upsert_item(item("01C", "/r/c.txt")));
    ASSERT_TRUE(store().delete_item("01A"));
    ASSERT_TRUE(store().enqueue_job("download", "{}"));
    ASSERT_TRUE(store().set_cursor(7));
    // This thread reads its own writes; another connection sees none yet,
    // and another thread reads on without waiting for the commit.
    EXPECT_TRUE(store().get_item("01B").value());
    // One row before, two added and one deleted make 2 for this thread. The raw connection still
    // counts 1.
    EXPECT_EQ(store().count_items().value(), 2);
    EXPECT_EQ(rows_seen_outside(), 1);
    std::optional<std::int64_t> cursor_elsewhere;
    // The lambda holds its own copy of the store, which shares the database but not this thread's
    // scope. Joining at once ends the read before the result is compared, and while the
    // transaction is still open.
    std::jthread([&, other = store()] { cursor_elsewhere = other.get_cursor().value(); }).join();
    EXPECT_EQ(cursor_elsewhere, 0);
    // One scope per thread.
    EXPECT_FALSE(store().transaction());
    ASSERT_TRUE(transaction->commit());
  }
  EXPECT_EQ(rows_seen_outside(), 2);
  EXPECT_EQ(store().count_items().value(), 2);
  EXPECT_EQ(store().get_cursor().value(), 7);
  EXPECT_EQ(store().recent_jobs(10).value().size(), 1u);
  // Once ended, a scope's commit is refused, and single calls commit alone.
  ASSERT_TRUE(store().upsert_item(item("01D", "/r/d.txt")));
  // The insert after the scope is visible outside without a commit call, so it was not drawn into
  // the finished transaction.
  EXPECT_EQ(rows_seen_outside(), 3);
}

// However a scope ends without its commit, none of its writes stay, the
// kept item count included.
TEST_F(StoreTest, AnUncommittedOrFailedTransactionLeavesNothing) {
  ASSERT_TRUE(store().upsert_item(item("01A", "/r/a.txt")));
  ASSERT_EQ(store().count_items().value(), 1);
  // RAISE(FAIL) ends the statement with an error but leaves SQLite's transaction open and able to
  // commit. Dropping the whole scope after a failed write is therefore the store's own rule.
  raw_execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON items WHEN NEW.ulid = '01X' "
      "BEGIN SELECT RAISE(FAIL, 'refused'); END");
  enum class End { NoCommit, FailedWriteThenCommit };
  for (const End end : {End::NoCommit, End::FailedWriteThenCommit}) {
    SCOPED_TRACE(end == End::NoCommit ? "no commit" : "a failed write, then commit");
    {
      auto transaction = store().transaction();
      ASSERT_TRUE(transaction);
      ASSERT_TRUE(store().upsert_item(item("01B", "/r/b.txt")));
      ASSERT_TRUE(store().delete_item("01A"));
      ASSERT_TRUE(store().set_cursor(9));
      // 01X is the only id the trigger refuses, so the failure of 01C shows that the scope itself
      // is spoiled. The commit must then report an error, or the caller would take the lost writes
      // for saved.
      if (end == End::FailedWriteThenCommit) {
        EXPECT_FALSE(store().upsert_item(item("01X", "/r/x.txt")));
        // The rest of the scope fails too: the page is whole or absent.
        EXPECT_FALSE(store().upsert_item(item("01C", "/r/c.txt")));
        EXPECT_FALSE(transaction->commit());
      }
    }
    // The deleted 01A is back and 01B is gone. The kept count went up and down inside the scope
    // and must return to 1 along with the rows.
    EXPECT_EQ(store().list_items().value(), std::vector<ItemRecord>{item("01A", "/r/a.txt")});
    EXPECT_EQ(store().get_cursor().value(), 0);
    EXPECT_EQ(store().count_items().value(), 1);
    // The connection went back clean: a new scope and single writes work.
    auto again = store().transaction();
    ASSERT_TRUE(again) << again.error().text();
    ASSERT_TRUE(again->commit());
  }
}

// A write on another thread waits for the open scope's commit instead of
// failing, and lands after it.
TEST_F(StoreTest, AWriterOnAnotherThreadWaitsForTheCommit) {
  // The scope is opened before the other thread starts, so that thread cannot get ahead of it.
  auto transaction = store().transaction();
  ASSERT_TRUE(transaction);
  ASSERT_TRUE(store().upsert_item(item("01A", "/r/a.txt")));
  std::atomic<bool> written = false;
  std::string failure;
  std::jthread writer([&, other = store()] {
    auto result = other.upsert_item(item("01B", "/r/b.txt"));
    if (!result) failure = result.error().text();
    written = true;
  });
  // The commit has to come before the join: the writer is waiting for this scope, and joining
  // first would hold it until its wait ran out. The text in failure is read only after the join.
  ASSERT_TRUE(transaction->commit());
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(store().count_items().value(), 2);
  EXPECT_EQ(std::stoll(raw_text("SELECT COUNT(*) FROM items")), 2);
}

// A process killed with SIGKILL in the middle of a page: the file is
// intact, and it holds every committed page whole and nothing of the one
// cut off.
TEST_F(StoreTest, AKillInTheMiddleOfAPageLeavesWholePagesOnly) {
  constexpr int kRowsPerPage = 100;
  constexpr int kWholePages = 7;
  // Closed before the fork, because SQLite connections must not be carried into a child process.
  // The child opens its own.
  store_.reset();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = Store::open(path_, clock_);
    // The child leaves with _exit, so it runs none of the test's teardown, which would remove the
    // folder the parent still needs. The codes 2 to 5 tell which step failed.
    if (!store) _exit(2);
    for (int page = 0;; ++page) {
      auto transaction = store->transaction();
      if (!transaction) _exit(3);
      for (int row = 0; row < kRowsPerPage; ++row) {
        // Pages 0 to 6 are committed in full. The kill comes in page 7 after 50 of its 100 rows,
        // inside an open transaction.
        if (page == kWholePages && row == kRowsPerPage / 2) raise(SIGKILL);
        const std::string ulid = "P" + std::to_string(page) + "-" + std::to_string(row);
        if (!store->upsert_item(item(ulid, "/p/" + std::to_string(page) + "/" + ulid))) _exit(4);
      }
      // The cursor is set in the same transaction as the rows and equals the number of finished
      // pages, so after the crash it must agree with them: cursor 7 and 700 items.
      if (!store->set_cursor(page + 1) || !transaction->commit()) _exit(5);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Anything but a death by SIGKILL means the child never reached the planned point, and the
  // checks below would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  auto reopened = Store::open(path_, clock_);
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_EQ(raw_text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(reopened->get_cursor().value(), kWholePages);
  EXPECT_EQ(reopened->count_items().value(), kWholePages * kRowsPerPage);
  EXPECT_EQ(raw_text("SELECT COUNT(*) FROM items WHERE ulid LIKE 'P" + std::to_string(kWholePages) +
                     "-%'"),
            "0");
}

// The log's size when it holds `pages` pages of 4,096 bytes.
std::uintmax_t log_bytes(int pages) { return 32 + static_cast<std::uintmax_t>(pages) * 4120; }

// Pages committed back to back leave a checkpoint that lets them go on no
// moment to copy the whole log, and SQLite starts the log over only after
// one that did: it grew without end. The store holds the next write for the
// checkpoint, so the log stays within its bound and one page.
TEST_F(StoreTest, TheLogStaysNearItsBoundWhilePagesAreWrittenBackToBack) {
  constexpr int kBoundPages = 200;
  reopen(StoreLimits{.checkpoint_pages = kBoundPages});
  std::uintmax_t largest = 0;
  for (int page = 0; page < 400; ++page) {
    auto transaction = store().transaction();
    ASSERT_TRUE(transaction) << transaction.error().text();
    for (int row = 0; row < 20; ++row) {
      // Keys far apart, as a listing's are: each page touches many pages.
      const std::string ulid = std::to_string((page * 7919 + row * 104729) % 1000003);
      ASSERT_TRUE(store().upsert_item(item(ulid, "/r/" + ulid + "/" + std::to_string(page))));
    }
    ASSERT_TRUE(transaction->commit());
    // Measured after each commit, because the size at the end alone would miss a log that had
    // grown and been cut again.
    largest = std::max(largest, log_size());
  }
  // Twice the bound, 1,648,064 bytes, leaves room for the page that is written past the limit
  // before the checkpoint gets its turn.
  EXPECT_LE(largest, 2 * log_bytes(kBoundPages));
  EXPECT_EQ(store().count_items().value(), std::stoll(raw_text("SELECT COUNT(*) FROM items")));
}

// A crash leaves the log at whatever size it had; the next start folds it
// in and cuts it to nothing, keeping every commit.
TEST_F(StoreTest, ALargeLogLeftByACrashIsSmallAgainAfterTheNextOpen) {
  store_.reset();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto connection = sqlite::Connection::open(path_);
    // Without automatic checkpoints each commit stays in the log. A blob of 40,000 bytes fills
    // about ten pages, so 100 commits leave roughly 1,000 pages, well above the limit of 200 used
    // below.
    if (!connection || !connection->execute("PRAGMA wal_autocheckpoint=0") ||
        !connection->execute("CREATE TABLE filler(pad BLOB)")) {
      _exit(2);
    }
    for (int commit = 0; commit < 100; ++commit) {
      if (!connection->execute("INSERT INTO filler VALUES (zeroblob(40000))")) _exit(3);
    }
    // Being killed keeps the connection from closing properly, which would have folded the log
    // into the database and removed it.
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // Makes sure the log really is large at this point, or the small size after the open would mean
  // nothing.
  ASSERT_GT(log_size(), log_bytes(200));

  reopen(StoreLimits{.checkpoint_pages = 200});
  // Measured before any raw connection is opened, so the shrinking is the work of the store's own
  // open. The 100 rows counted next show that the log was folded in and not thrown away.
  EXPECT_LE(log_size(), log_bytes(200));
  EXPECT_EQ(raw_text("SELECT COUNT(*) FROM filler"), "100");
  EXPECT_EQ(raw_text("PRAGMA integrity_check"), "ok");
}

// SQLite's lock is not fair: a waiting writer sleeps and tries again, and a
// thread that commits page after page takes it again every time, so the
// writer waited seconds and then failed. The store's writers take turns in
// the order they came: only the page under way, or one more, goes first.
// (Counting pages keeps this test free of timing.)
TEST_F(StoreTest, AWriterOnAnotherThreadGetsItsTurnWhilePagesAreCommittedBackToBack) {
  std::atomic<int> committed = 0;
  std::atomic<bool> stop = false;
  std::string page_failure;
  std::jthread pages([&, pages_store = store()] {
    for (int page = 0; !stop; ++page) {
      auto transaction = pages_store.transaction();
      // Starts as the outcome of opening the scope, so a failed begin skips the rows and the
      // commit and ends in the same failure branch as a failed write.
      Result<void> written = transaction ? Result<void>() : fail(transaction.error());
      for (int row = 0; row < 50 && written; ++row) {
        // The page number wraps at 50, so the table stops growing at 2,500 rows and later pages
        // are updates.
        written = pages_store.upsert_item(
            item("P" + std::to_string(page % 50) + "-" + std::to_string(row), "/p"));
      }
      if (written) written = transaction->commit();
      if (!written) {
        page_failure = written.error().text();
        return;
      }
      ++committed;
    }
  });
  for (int round = 0; round < 20; ++round) {
    // Pages are being written.
    const int seen = committed;
    while (committed < seen + 2 && page_failure.empty()) std::this_thread::yield();
    const int before = committed;
    // No decision exists for this folder, so the call changes no row, and what is measured is the
    // wait for its turn.
    auto decided = store().set_folder_decision("01F", "sync");
    const int went_ahead = committed - before;
    ASSERT_TRUE(decided) << decided.error().text();
    // One or two go first; a few more only when this thread lost the
    // processor before it asked.
    EXPECT_LE(went_ahead, 6) << "round " << round;
  }
  // The flag is looked at between pages, so the thread finishes the page under way before the join
  // returns.
  stop = true;
  pages.join();
  EXPECT_EQ(page_failure, "");
}

// A write that gets no turn within the busy timeout fails with a text that
// says so, never SQLite's bare "database is locked"; the writers behind it
// are not held up by its leaving.
TEST_F(StoreTest, AWriteThatGetsNoTurnSaysTheDatabaseWasBusy) {
  // A short timeout keeps the two waits below brief, and its value appears in the expected
  // messages.
  reopen(StoreLimits{.busy_timeout = 200ms});
  // Takes a hold on the database, tries one write meanwhile, then ends the hold and returns the
  // write's error, or nothing if it succeeded. The write needs a thread of its own, because on
  // this one it would join the open transaction instead of waiting for it. The join before end()
  // keeps the hold in place for the whole attempt.
  const auto failure_beside = [&](const std::function<void()>& hold,
                                  const std::function<void()>& end) {
    hold();
    std::optional<ErrorChain> failure;
    std::jthread([&, other = store()] {
      auto written = other.set_kv("k", "v");
      if (!written) failure = written.error();
    }).join();
    end();
    return failure;
  };

  // Kept outside the two callbacks, because the first opens the scope and the second commits it.
  std::optional<Transaction> page;
  auto failure = failure_beside([&] { page.emplace(store().transaction().value()); },
                                [&] { ASSERT_TRUE(page->commit()); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->full_text(),
            "state database busy: another write kept it for 200 ms, so this write was not made");
  ASSERT_NE(failure->find<BusyError>(), nullptr);
  EXPECT_EQ(failure->find<BusyError>()->holder, BusyError::Holder::AnotherWrite);
  // The writer that gave up must not keep its place in the line: this write gets its turn as
  // usual.
  ASSERT_TRUE(store().set_kv("k", "after"));

  std::optional<sqlite::Connection> other_program;
  failure = failure_beside(
      [&] {
        other_program.emplace(raw());
        // BEGIN IMMEDIATE takes SQLite's write lock at once. The connection is outside the store,
        // so the write gets its turn among the store's writers and then fails on the file's lock,
        // which is reported as another program.
        ASSERT_TRUE(other_program->execute("BEGIN IMMEDIATE"));
      },
      [&] { ASSERT_TRUE(other_program->execute("ROLLBACK")); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->full_text(), "state database busy: another program kept it locked for 200 ms");
  EXPECT_EQ(failure->find<BusyError>()->holder, BusyError::Holder::AnotherProgram);
  // The value from the last successful write is still there, so neither of the two failed writes
  // of "v" took effect.
  EXPECT_EQ(store().get_kv("k").value(), "after");
}

// Several threads share one store (and so one pool of five connections);
// writers wait for each other instead of failing with "database is locked".
TEST_F(StoreTest, ManyThreadsShareOneStore) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  // Both vectors get their full size before the threads start, and each thread touches only the
  // slot with its own number, so they need no lock.
  std::vector<std::vector<std::int64_t>> job_ids(kThreads);
  std::vector<std::string> failures(kThreads);
  {
    // The threads are joined when this block ends, which is why the results may be read right
    // after it.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, store = store()] {
        for (int i = 0; i < kRounds && failures[t].empty(); ++i) {
          std::string ulid = "T" + std::to_string(t) + "-" + std::to_string(i);
          // Keeps only the first error of a thread, as the later ones may just follow from it. The
          // loop then stops before its next round.
          auto check = [&](auto result) {
            if (!result && failures[t].empty()) failures[t] = result.error().text();
          };
          check(store.upsert_item(item(ulid, "/t/" + ulid)));
          check(store.get_item(ulid));
          // The prefix is the full path of this thread's own item, so the rewrite touches that row
          // alone, while still going through both tables against the other writers.
          check(store.rewrite_path_prefix("/t/" + ulid, "/u/" + ulid));
          auto id = store.enqueue_job("download", ulid);
          check(id);
          if (id) job_ids[t].push_back(*id);
          check(store.next_job());
          check(store.set_cursor(i));
        }
      });
    }
  }
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  // 8 threads with 150 rounds each must give 1,200 different job ids. A smaller set would mean
  // that an id was handed out twice.
  std::set<std::int64_t> unique;
  for (const auto& ids : job_ids) unique.insert(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kRounds));
  auto items = store().list_items().value();
  EXPECT_EQ(items.size(), static_cast<size_t>(kThreads * kRounds));
  // Each item ended below "/u/", so no rewrite was lost or applied to another thread's row.
  for (const auto& it : items) EXPECT_EQ(it.local_path, "/u/" + it.ulid);
}

}  // namespace
}  // namespace zavo_state::store
