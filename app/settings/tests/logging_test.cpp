/*
 * Tests the logging set-up: line format, filter, colours, daily files, removal of old files, the
 * bounded queue and start-up errors that end the process. Each test gets its own temporary HOME, a
 * manual clock and a temporary file as the console, and options() puts the last two into the
 * options for start_logging. That call returns a guard whose release waits for the writer thread,
 * so a log file is complete once the guard's scope has ended. Tests of init_logging run it in a
 * child process, as it can exit.
 */
#include "quilo_ruzorur/logging.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <regex>

#include "test_support.hpp"
#include "zavo_core/log.hpp"

namespace QuiloRuzorur {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using QuiloRuzorur::testing::read_file;
using QuiloRuzorur::testing::ScopedEnv;
using QuiloRuzorur::testing::TempFolder;
using QuiloRuzorur::testing::write_file;
using zavo_core::time::ManualClock;
using zavo_core::time::Timestamp;

// 2025-03-01T12:00:00Z
const Timestamp kNoon = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 12h;

std::string read_stream(std::FILE* stream) {
  // The flush and the rewind are also what C requires between writing to a stream and reading from
  // it. Reading starts at the beginning each time, so a second call returns the earlier text
  // again.
  std::fflush(stream);
  std::rewind(stream);
  std::string text;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, n);
  return text;
}

class LoggingTest : public ::testing::Test {
 protected:
  // Must stay above env_: members are built in order, and env_ takes its value from this folder's
  // path.
  TempFolder home_;
  ScopedEnv env_{"HOME", home_.path().string()};
  ManualClock clock_{kNoon};
  std::FILE* console_ = std::tmpfile();

  void TearDown() override {
    // Logging goes first, because its console output is tied to console_; closing the stream
    // before that would leave it writing to a closed file.
    zavo_core::log::uninstall();
    std::fclose(console_);
  }

  // Starts from the real defaults and replaces only what a test must control. Colours are off so
  // that lines can be compared as plain text.
  LoggingOptions options() {
    LoggingOptions o = logging_options();
    o.colors = false;
    o.clock = &clock_;
    o.console = console_;
    return o;
  }
  fs::path logs() const { return home_ / "Library/Application Support/QuiloRuzorur/logs"; }
  std::string console() { return read_stream(console_); }
};

TEST_F(LoggingTest, LinesHaveTheTimeTheLevelAndTheTarget) {
  {
    auto guard = start_logging(options());
    ASSERT_TRUE(guard) << guard.error().text();
    EXPECT_TRUE(fs::exists(logs() / "quiloconnect.log.2025-03-01")) << "created at once";
    auto log = zavo_core::log::logger("QuiloRuzorur::fpipc");
    log->info("request served path={}", zavo_core::log::quoted("/a \"b\""));
    log->warn("w");
    log->error("e");
    zavo_core::log::logger("zavo_sync::engine")->debug("d");
  }
  const std::string text = console();
  // regex_match must cover the whole text, so an extra, missing or misplaced line fails. Levels
  // are padded to five characters: two spaces stand before INFO and WARN, one before ERROR and
  // DEBUG. The quotes inside the path come out escaped.
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO QuiloRuzorur::fpipc: request served )"
      R"(path="/a \\"b\\""\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN QuiloRuzorur::fpipc: w\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR QuiloRuzorur::fpipc: e\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG zavo_sync::engine: d\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  EXPECT_EQ(read_file(logs() / "quiloconnect.log.2025-03-01"), text)
      << "the file has the same lines";
}

TEST_F(LoggingTest, FilterTable) {
  // One filter text, with the target and level pairs that must pass under it and those that must
  // be blocked.
  struct Case {
    std::optional<std::string> variable;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> passes;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> blocked;
  };
  // A filter name covers targets that begin with it: "zavo" applies to "zavo_api". The longest
  // match wins whatever the order, so in the last row QuiloRuzorur::fpipc::x passes at trace
  // although QuiloRuzorur=off comes later, while QuiloRuzorur::commands is silent even for errors.
  // "zavo" has no entry in that row and falls back to the general warn.
  const Case cases[] = {
      {std::nullopt,
       {{"QuiloRuzorur::fpipc", spdlog::level::info}, {"zavo_sync::engine", spdlog::level::debug}},
       {{"QuiloRuzorur::fpipc", spdlog::level::debug},
        {"zavo_sync::engine", spdlog::level::trace},
        {"Gtk", spdlog::level::debug}}},
      {"debug",
       {{"QuiloRuzorur::fpipc", spdlog::level::debug}, {"Gtk", spdlog::level::debug}},
       {{"zavo_sync::engine", spdlog::level::trace}}},
      {"info,zavo=what", {{"zavo_api", spdlog::level::debug}}, {{"Gtk", spdlog::level::debug}}},
      {"", {}, {{"QuiloRuzorur", spdlog::level::err}, {"zavo_api", spdlog::level::err}}},
      {"warn,QuiloRuzorur::fpipc=trace,QuiloRuzorur=off",
       {{"QuiloRuzorur::fpipc::x", spdlog::level::trace}, {"zavo", spdlog::level::warn}},
       {{"QuiloRuzorur::commands", spdlog::level::err}, {"zavo", spdlog::level::info}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    LoggingOptions o = options();
    o.filter_text = c.variable;
    // The guard lives for one round, so the filter before it is released by the time the next one
    // starts.
    auto guard = start_logging(o);
    ASSERT_TRUE(guard);
    for (const auto& [target, level] : c.passes) {
      EXPECT_TRUE(zavo_core::log::enabled(target, level)) << target;
    }
    for (const auto& [target, level] : c.blocked) {
      EXPECT_FALSE(zavo_core::log::enabled(target, level)) << target;
    }
  }
}

TEST_F(LoggingTest, NoColorTurnsTheConsoleColoursOff) {
  struct Case {
    std::optional<std::string> value;
    bool colors;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"", true}, Case{"1", false}}) {
    // Set before logging_options() runs, since that is the call whose result depends on it.
    ScopedEnv no_color("NO_COLOR", c.value);
    EXPECT_EQ(logging_options().colors, c.colors) << c.value.value_or("(unset)");
  }
  LoggingOptions o = options();
  // Turned on by hand, because options() switches colours off.
  o.colors = true;
  {
    auto guard = start_logging(o);
    ASSERT_TRUE(guard);
    zavo_core::log::logger("QuiloRuzorur")->info("coloured");
  }
  // Escape code 32 is green and 0 resets. The padding space lies inside the coloured part.
  EXPECT_NE(console().find("\x1b[32m INFO\x1b[0m"), std::string::npos);
  const std::string file = read_file(logs() / "quiloconnect.log.2025-03-01");
  EXPECT_NE(file.find(" INFO QuiloRuzorur: coloured\n"), std::string::npos);
  EXPECT_EQ(file.find('\x1b'), std::string::npos) << "the file never has colour codes";
}

// AT_SYMLINK_NOFOLLOW changes a link's own time and leaves its target alone. Both access and
// modification time are set, cut to whole seconds. A failed ASSERT here leaves only this helper;
// the calling test runs on.
void set_own_mtime(const fs::path& p, Timestamp t) {
  const auto since_epoch = t.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const timespec times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST_F(LoggingTest, StartRemovesLogFilesOlderThanSevenDays) {
  fs::create_directories(logs() / "quiloconnect.log.old");
  const fs::path target = home_ / "kept-target";
  write_file(target, "t");
  // Measured from kNoon, eight days is too old and six is not. "quiloconnect.logs.bak" has no date
  // in its name and still goes, so the age comes from the file time and the name only has to begin
  // like a log file. "other.log" stays even after a year.
  const std::vector<std::pair<std::string, Timestamp>> entries = {
      {"quiloconnect.log.2025-02-20", kNoon - 8 * 24h},
      {"quiloconnect.log.2025-02-23", kNoon - 6 * 24h},
      {"quiloconnect.logs.bak", kNoon - 8 * 24h},
      {"other.log", kNoon - 365 * 24h},
  };
  for (const auto& [name, when] : entries) {
    write_file(logs() / name, "x");
    set_own_mtime(logs() / name, when);
  }
  // Far past the limit and with a matching name, so only being a folder saves it.
  set_own_mtime(logs() / "quiloconnect.log.old", kNoon - 30 * 24h);
  fs::create_symlink(target, logs() / "quiloconnect.log.x");
  set_own_mtime(logs() / "quiloconnect.log.x", kNoon - 8 * 24h);
  // The target is fresh while the link is eight days old, so the link is removed only if its own
  // time is the one that counts.
  set_own_mtime(target, kNoon);

  auto guard = start_logging(options());
  ASSERT_TRUE(guard);
  EXPECT_FALSE(fs::exists(logs() / "quiloconnect.log.2025-02-20"));
  EXPECT_TRUE(fs::exists(logs() / "quiloconnect.log.2025-02-23"));
  EXPECT_FALSE(fs::exists(logs() / "quiloconnect.logs.bak"));
  EXPECT_TRUE(fs::exists(logs() / "other.log"));
  EXPECT_TRUE(fs::is_directory(logs() / "quiloconnect.log.old"));
  EXPECT_FALSE(fs::is_symlink(logs() / "quiloconnect.log.x"));
  EXPECT_EQ(read_file(target), "t") << "the link's target is not touched";
}

TEST_F(LoggingTest, FileNamesAndRotationFollowUtc) {
  // Five hours behind UTC, without daylight saving time. tzset makes the C library take up the
  // change.
  ScopedEnv tz("TZ", "EST5");
  ::tzset();
  // 23:30 on the 28th of February in a zone five hours behind UTC.
  clock_.set(std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 4h + 30min);
  {
    auto guard = start_logging(options());
    ASSERT_TRUE(guard);
    zavo_core::log::logger("QuiloRuzorur")->info("late evening");
  }
  // The clock stood at 04:30 UTC on 1 March. A name made from local time would end in 2025-02-28,
  // and this read would not find the line.
  EXPECT_NE(read_file(logs() / "quiloconnect.log.2025-03-01").find("late evening"),
            std::string::npos);

  // Still the same UTC day, so this second start must go on with the existing file.
  clock_.set(std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 23h + 59min);
  {
    auto guard = start_logging(options());
    ASSERT_TRUE(guard);
    auto log = zavo_core::log::logger("QuiloRuzorur");
    log->info("before midnight");
    // The writer thread reads the clock for each line; the guard's release
    // waits for it, so the next start sees the day's lines in order.
  }
  // 23:59 plus two minutes is 00:01 UTC on 2 March.
  clock_.advance(2min);
  {
    auto guard = start_logging(options());
    ASSERT_TRUE(guard);
    zavo_core::log::logger("QuiloRuzorur")->info("after midnight");
  }
  const std::string first = read_file(logs() / "quiloconnect.log.2025-03-01");
  EXPECT_NE(first.find("before midnight"), std::string::npos) << "appended, not truncated";
  EXPECT_NE(first.find("late evening"), std::string::npos);
  EXPECT_NE(read_file(logs() / "quiloconnect.log.2025-03-02").find("after midnight"),
            std::string::npos);
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(LoggingTest, TheWriterMovesToTheNextDayWhileRunning) {
  clock_.set(std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 23h + 59min);
  {
    auto guard = start_logging(options());
    ASSERT_TRUE(guard);
    auto log = zavo_core::log::logger("QuiloRuzorur");
    log->info("one");
    // Let the writer take "one" before the day changes.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The guard cannot be released yet, so the file itself is polled. The deadline keeps a line
    // that never arrives from hanging the test.
    while (read_file(logs() / "quiloconnect.log.2025-03-01").find("one") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    // Crosses into 2 March with no new start, so the running writer has to change files by itself.
    clock_.advance(2min);
    log->info("two");
  }
  EXPECT_EQ(read_file(logs() / "quiloconnect.log.2025-03-01").find("two"), std::string::npos);
  EXPECT_NE(read_file(logs() / "quiloconnect.log.2025-03-02").find("two"), std::string::npos);
}

// A clock that holds the writer thread inside now() while the gate is shut,
// so a test can fill the queue behind it.
class GateClock final : public zavo_core::time::Clock {
 public:
  // The caller counts itself in waiting_ and notifies before it blocks, which is what wakes
  // wait_for_waiter(). Waiting releases the mutex, so open() can get in. With the gate open it
  // returns at once, and the time is kNoon in either case.
  Timestamp now() const override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
    return kNoon;
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
  void shut() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Gives up after 60 seconds, so a writer that never asks for the time leads to failed checks and
  // not to a hang.
  void wait_for_waiter() const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return waiting_ > 0; });
  }

 private:
  // These members are mutable because the Clock interface makes now() const.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int waiting_ = 0;
  // Open at first, so that start-up can read the clock without blocking.
  bool open_ = true;
};

TEST_F(LoggingTest, AFullQueueDropsLinesFromTheFileOnly) {
  GateClock gate;
  LoggingOptions o = options();
  o.clock = &gate;
  o.queue_lines = 3;
  {
    auto guard = start_logging(o);
    ASSERT_TRUE(guard);
    gate.shut();
    auto log = zavo_core::log::logger("QuiloRuzorur");
    log->info("line 0");
    gate.wait_for_waiter();  // the writer holds line 0 and waits
    for (int i = 1; i <= 10; ++i) log->info("line {}", i);
    EXPECT_EQ(guard->dropped_lines(), 7u);
    // Must come before the scope ends: releasing the guard waits for the writer, and the writer
    // waits for the gate.
    gate.open();
  }
  const std::string console_text = console();
  const std::string file = read_file(logs() / "quiloconnect.log.2025-03-01");
  for (int i = 0; i <= 10; ++i) {
    const std::string line = "QuiloRuzorur: line " + std::to_string(i) + "\n";
    EXPECT_NE(console_text.find(line), std::string::npos) << i;
    EXPECT_EQ(file.find(line) != std::string::npos, i <= 3) << i;
  }
}

TEST_F(LoggingTest, UnwritableLogFolderEndsTheProcess) {
  // In this style the child starts the test binary afresh and runs this test from its beginning,
  // instead of going on from a bare fork, which suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A plain file in place of the first folder on the path makes creating the log folder fail.
  write_file(home_ / "Library", "a file where the folder should be");
  EXPECT_EXIT((void)init_logging(), ::testing::ExitedWithCode(101),
              "^initializing rolling file appender failed: failed to create log directory: ");
}

TEST_F(LoggingTest, SecondInitEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first guard is still alive when the second call is made.
  EXPECT_EXIT(
      {
        auto first = init_logging();
        auto second = init_logging();
      },
      ::testing::ExitedWithCode(101), "failed to set global default subscriber");
}

TEST_F(LoggingTest, GlibMessagesGoThroughTheFilterWithTheirDomain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // init_logging() is given no clock, so the file is named after the real date and not after
  // kNoon.
  const fs::path file = logs() / log_file_name(zavo_core::time::system_clock().now());
  // The checks run in the child and come back as its exit code, 0 only if all three hold. The
  // inner scope releases the guard first, so that the file is complete when it is read. The filter
  // variable is unset there, so the default filter is what blocks Gtk's debug line.
  EXPECT_EXIT(
      {
        {
          ScopedEnv filter("SPDLOG_LEVEL", std::nullopt);
          auto guard = init_logging();
          g_log("Gtk", G_LOG_LEVEL_WARNING, "a widget complained");
          g_log("Gtk", G_LOG_LEVEL_DEBUG, "debug chatter");
          spdlog::info("through the default logger");
        }
        const std::string text = read_file(file);
        const bool ok =
            text.find(" WARN Gtk: a widget complained\n") != std::string::npos &&
            text.find("debug chatter") == std::string::npos &&
            text.find(" INFO QuiloRuzorur: through the default logger\n") != std::string::npos;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace QuiloRuzorur
