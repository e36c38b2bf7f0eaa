// The database-change watcher, driven by the manual clock and the recording
// runtime, against real files whose times are set with utimensat.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "quilo_ruzorur/accounts.hpp"

namespace QuiloRuzorur::context::testing {
namespace {

using std::chrono::seconds;

// A file's modification time; nothing: the file is absent.
struct FileTime {
  long seconds = 0;
  long nanoseconds = 0;
};

// No time removes the file, and removing one that is already absent is no error, so a step may
// repeat an absent file. A time given for an absent file creates it first, because utimensat only
// changes files that exist.
void set_time(const fs::path& path, std::optional<FileTime> time) {
  if (!time) {
    fs::remove(path);
    return;
  }
  if (!fs::exists(path)) write_file(path, "x");
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  const timespec times[2] = {{time->seconds, time->nanoseconds},
                             {time->seconds, time->nanoseconds}};
  // A failed assertion here leaves this helper but not the test that called it.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class WatcherTest : public ContextTest {
 protected:
  // The base class is constructed before this initialiser runs, so shared_dir() can be called
  // here.
  const fs::path db_ = shared_dir() / "state-work.db";
  const std::string identifier_ = "de.ferrix.quilo-connect-desktop.acct.work";

  // One check: the files as given, then 5 s on the clock.
  void check(std::optional<FileTime> db, std::optional<FileTime> wal,
             std::optional<FileTime> shm = std::nullopt) {
    // The files are set before the clock moves, so the check that then falls due sees them. A time
    // left out removes that file, even one an earlier step made.
    set_time(db_, db);
    set_time(db_.string() + "-wal", wal);
    set_time(db_.string() + "-shm", shm);
    clock_.advance(seconds(5));
    runtime_->fire_due_timers();
  }
  // Counts the calls recorded by the port held now; a test that puts in a new port starts again
  // from 0.
  std::size_t signals() const { return port_->count("signal"); }
};

TEST_F(WatcherTest, SignalsOnlyWhenTheLaterOfDatabaseAndWalMovesStrictlyForward) {
  struct Step {
    std::optional<FileTime> db;
    std::optional<FileTime> wal;
    std::optional<FileTime> shm;
    // The total since the start of the scenario, not the signals of this step alone.
    std::size_t signals_so_far;
  };
  struct Scenario {
    std::string name;
    std::vector<Step> steps;
  };
  // A step reads database, wal, shm, total: {} is an absent file and {{100, 5}} is 100 s and 5 ns.
  // In the backward case 100 is recorded, 50 replaces it without a signal, and 60 signals because
  // it is later than 50, though earlier than 100. In the vanishing case the stamp stays 100 while
  // the files are gone, so their return at 100 is no move and 101 gives the first signal.
  const std::vector<Scenario> scenarios = {
      {"first stamp is only recorded", {{{{100}}, {}, {}, 0}, {{{100}}, {}, {}, 0}}},
      {"no files, no signal", {{{}, {}, {}, 0}, {{}, {}, {}, 0}, {{}, {}, {}, 0}}},
      {"a change before the first stamp is not signalled",
       {{{}, {}, {}, 0}, {{{100}}, {}, {}, 0}, {{{101}}, {}, {}, 1}}},
      {"nanoseconds count", {{{{100, 5}}, {}, {}, 0}, {{{100, 6}}, {}, {}, 1}}},
      {"the wal alone moving signals",
       {{{{100}}, {{100}}, {}, 0}, {{{100}}, {{101}}, {}, 1}, {{{100}}, {{101}}, {}, 1}}},
      {"a wal that appears later than the database signals",
       {{{{100}}, {}, {}, 0}, {{{100}}, {{200}}, {}, 1}}},
      {"the shm file is ignored", {{{{100}}, {}, {{100}}, 0}, {{{100}}, {}, {{500}}, 0}}},
      {"a backward stamp is recorded, the next forward one signals",
       {{{{100}}, {}, {}, 0}, {{{50}}, {}, {}, 0}, {{{60}}, {}, {}, 1}}},
      {"files that vanish keep the last stamp",
       {{{{100}}, {}, {}, 0}, {{}, {}, {}, 0}, {{{100}}, {}, {}, 0}, {{{101}}, {}, {}, 1}}},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    const std::string id = "work";
    // A fresh watcher each time: a new runtime drops the old one's timers.
    runtime_ = std::make_shared<RecordingRuntime>(clock_);
    // The runtime and the port go in before start_watcher, so that the new watcher works with this
    // pair and the count starts from 0.
    install_runtime(runtime_);
    port_ = std::make_shared<RecordingFileProvider>();
    install_file_provider(port_);
    // Files left by the scenario before are removed. The shm file needs no line here, as the first
    // check sets or removes it.
    set_time(db_, std::nullopt);
    set_time(db_.string() + "-wal", std::nullopt);

    start_watcher(id);
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const auto& step = scenario.steps[i];
      check(step.db, step.wal, step.shm);
      EXPECT_EQ(signals(), step.signals_so_far) << "after check " << i + 1;
    }
  }
}

// The first check records 100. The database then moves through 101 to 109 and the wal to 120, and
// the next check compares just the latest time, 120, with 100.
TEST_F(WatcherTest, ManyChangesBetweenTwoChecksGiveOneSignal) {
  start_watcher("work");
  check(FileTime{100}, std::nullopt);
  for (long t = 101; t < 110; ++t) set_time(db_, FileTime{t});
  set_time(db_.string() + "-wal", FileTime{120});

  // The clock is moved by hand because check() would set the files again.
  clock_.advance(seconds(5));
  runtime_->fire_due_timers();

  EXPECT_EQ(port_->calls(), (std::vector<PortCall>{{"signal", identifier_, ""}}));
}

TEST_F(WatcherTest, ChecksComeEveryFiveSecondsFromTheStartAndHoldNoThreadBetween) {
  // A second watcher would show below as a second pending timer and a second signal.
  start_watcher("work");
  start_watcher("work");  // one watcher per account
  set_time(db_, FileTime{100});

  runtime_->advance(clock_, std::chrono::milliseconds(4900), std::chrono::milliseconds(4900));
  set_time(db_, FileTime{101});  // still before the first check: only recorded
  // The first check falls at +5 s and records 101, the 100 having been overwritten unseen. At +9.9
  // s the change to 102 is still unsignalled; the check at +10 s finds it.
  runtime_->advance(clock_, std::chrono::milliseconds(100), std::chrono::milliseconds(100));
  set_time(db_, FileTime{102});
  runtime_->advance(clock_, std::chrono::milliseconds(4900), std::chrono::milliseconds(4900));
  EXPECT_EQ(signals(), 0U);
  runtime_->advance(clock_, std::chrono::milliseconds(100), std::chrono::milliseconds(100));
  EXPECT_EQ(signals(), 1U);

  // Between checks the watcher is one timer, not work on a pool.
  EXPECT_EQ(runtime_->pending_timers(), 1U);
  // Two checks have run by now, so a check handed to either pool would have raised these counts.
  EXPECT_EQ(runtime_->spawned(), 0U);
  EXPECT_EQ(runtime_->spawned_blocking(), 1U);  // the signal
}

TEST_F(WatcherTest, AFailedSignalIsLoggedAndNotRepeated) {
  port_->fail_with("no manager for domain");
  start_watcher("work");
  check(FileTime{100}, std::nullopt);
  check(FileTime{101}, std::nullopt);
  // The stamp 101 was kept although its signal failed, so these two checks see no forward move.
  check(FileTime{101}, std::nullopt);
  check(FileTime{101}, std::nullopt);

  // The port records a call that fails as well, so this counts attempts.
  EXPECT_EQ(signals(), 1U);
  // The whole log is compared: a repeated attempt or another message would break the equality.
  EXPECT_EQ(log(), "debug signal skipped: no manager for domain account=work\n");
}

TEST_F(WatcherTest, TheNextCheckIsTimedFromTheEndOfASlowSignal) {
  start_watcher("work");
  check(FileTime{100}, std::nullopt);
  // Moving the clock inside the call makes the signal seem to take 3 s without real waiting.
  port_->on_signal([this] { clock_.advance(seconds(3)); });
  check(FileTime{101}, std::nullopt);  // signals, taking 3 s
  ASSERT_EQ(signals(), 1U);
  port_->on_signal(nullptr);

  // The check began at +10 s and its signal ended at +13 s: the next check
  // is due at +18 s, not at +15 s.
  set_time(db_, FileTime{102});
  // This reaches +17 s, past +15 s, where a timer counted from the start of the check would have
  // fired.
  clock_.advance(seconds(4));
  runtime_->fire_due_timers();
  EXPECT_EQ(signals(), 1U);
  clock_.advance(seconds(1));
  runtime_->fire_due_timers();
  EXPECT_EQ(signals(), 2U);
  EXPECT_EQ(runtime_->pending_timers(), 1U);
}

TEST_F(WatcherTest, AnInvalidIdStartsNoWatcher) {
  // The id becomes part of a file name, and this one would lead out of the folder.
  start_watcher("../x");
  EXPECT_EQ(runtime_->pending_timers(), 0U);
  // Searching backwards from position 0 tests for a prefix, so the rest of the message is left
  // open.
  EXPECT_EQ(log().rfind("warning index watcher not started: invalid account id", 0), 0U) << log();
}

TEST_F(WatcherTest, ALegacyDatabaseIsWatchedWhereItWasMoved) {
  write_file(app_dir() / "state-work.db", "x");
  start_watcher("work");
  // The move is done when start_watcher returns, before the first check, so check() below sets the
  // times of the moved file.
  EXPECT_TRUE(fs::exists(db_));
  check(FileTime{100}, std::nullopt);
  check(FileTime{101}, std::nullopt);
  EXPECT_EQ(signals(), 1U);
}

}  // namespace
}  // namespace QuiloRuzorur::context::testing
