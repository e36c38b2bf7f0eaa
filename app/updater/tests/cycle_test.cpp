// The update task with a scripted dialog and a recording restart over the
// real facility; the schedule on a manual clock.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <deque>
#include <sstream>

#include "quilo_ruzorur/testing/recording_runtime.hpp"
#include "quilo_ruzorur/updater.hpp"
#include "support.hpp"

namespace QuiloRuzorur::updater {
namespace {

// The module's log, captured once for the whole binary.
std::ostringstream& log_text() {
  // Declared before the flag below, because the sink made there keeps a reference to this stream.
  // Both are static, so the logger is registered once however many tests call this.
  static std::ostringstream text;
  static const bool registered = [] {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
    // Level and message alone, with no time, so tests can compare whole lines such as "info update
    // download finished".
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("QuiloRuzorur::updater", sink);
    // Progress and "no update available" are logged at debug level, which the default level would
    // drop.
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
    return true;
  }();
  (void)registered;
  return text;
}

// The four texts of one dialog, kept in the order they were shown.
struct Prompt {
  std::string title, message, accept, decline;
};

// Stands in for the application: it builds the facility from the test world, answers dialogs from
// a queue and notes restarts. The interface's methods are const, so the records they fill are
// mutable.
class ScriptedAccess final : public AppAccess {
 public:
  explicit ScriptedAccess(testing::UpdaterWorld& world) : world_(world) {}

  zavo_core::Result<UpdaterFacility> build_updater() const override {
    // Counted before the facility is built, so cycles whose build fails are counted too.
    ++builds;
    if (on_build) on_build();
    return world_.facility();
  }
  zavo_core::Result<bool> show_dialog(std::string title, std::string message, std::string accept,
                                      std::string decline) const override {
    prompts.push_back({title, message, accept, decline});
    // Runs before the answer is taken, so a test can move the clock here as if the dialog had
    // stayed open.
    if (on_prompt) on_prompt();
    // An empty queue gives a failed dialog, not a "no", so a test without answers takes the error
    // path of ask.
    if (answers.empty()) return zavo_core::fail(zavo_core::error::Error::other("dropped"));
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  // Only notes the path, so the test process goes on after a "restart".
  void restart(const std::filesystem::path& program) const override { restarts.push_back(program); }

  mutable int builds = 0;
  mutable std::vector<Prompt> prompts;
  mutable std::deque<zavo_core::Result<bool>> answers;
  mutable std::vector<std::filesystem::path> restarts;
  std::function<void()> on_build;
  std::function<void()> on_prompt;

 private:
  testing::UpdaterWorld& world_;
};

// Offers a signed 0.4.0 to an installation that runs 0.3.0; tests that need another offer replace
// it.
class CheckOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream is shared by the whole binary, so lines of earlier tests must go before this one
    // compares the log.
    log_text().str("");
    world.offer_signed("0.4.0", testing::good_tree());
  }
  std::string log() const { return log_text().str(); }

  // Declared before app, which holds a reference to it.
  testing::UpdaterWorld world;
  ScriptedAccess app{world};
};

TEST_F(CheckOnce, InstallAndRestartWithTheExactPrompts) {
  app.answers = {true, true};
  ASSERT_TRUE(check_once(app));
  ASSERT_EQ(app.prompts.size(), 2u);
  EXPECT_EQ(app.prompts[0].title, "Update verfügbar");
  EXPECT_EQ(app.prompts[0].message,
            "Quilo Ruzorur 0.4.0 ist verfügbar (installiert: 0.3.0).\n"
            "Jetzt herunterladen und installieren?");
  EXPECT_EQ(app.prompts[0].accept, "Installieren");
  EXPECT_EQ(app.prompts[0].decline, "Später");
  EXPECT_EQ(app.prompts[1].title, "Update installiert");
  EXPECT_EQ(app.prompts[1].message, "Quilo Ruzorur 0.4.0 wurde installiert.\nJetzt neu starten?");
  EXPECT_EQ(app.prompts[1].accept, "Neu starten");
  EXPECT_EQ(app.prompts[1].decline, "Später");
  EXPECT_EQ(app.restarts,
            std::vector<std::filesystem::path>{world.root / "current" / "bin" / "QuiloRuzorur"});
  EXPECT_EQ(world.current(), "versions/0.4.0");

  // The server announces the length, so each progress line ends with the package's size as
  // Some(...).
  const std::string size = std::to_string(world.served.package.size());
  EXPECT_NE(log().find("info update available version=0.4.0\n"), std::string::npos) << log();
  EXPECT_NE(log().find("debug update download progress chunk="), std::string::npos);
  EXPECT_NE(log().find("total=Some(" + size + ")\n"), std::string::npos) << log();
  EXPECT_NE(log().find("info update download finished\n"), std::string::npos);
  EXPECT_NE(log().find("info update installed version=0.4.0\n"), std::string::npos);
}

TEST_F(CheckOnce, LaterAtTheFirstPromptFetchesNoPackage) {
  app.answers = {false};
  ASSERT_TRUE(check_once(app));
  EXPECT_EQ(app.prompts.size(), 1u);
  EXPECT_NE(log().find("info update deferred by user version=0.4.0\n"), std::string::npos) << log();
  // Looks at what the server was asked for, which shows more than an unchanged installation would:
  // the package was not even fetched.
  for (const auto& request : world.server->requests()) EXPECT_NE(request.path, "/package.zip");
  EXPECT_EQ(world.current(), "versions/0.3.0");
}

TEST_F(CheckOnce, AFailedDialogCountsAsLater) {
  // No scripted answer: the dialog is dropped.
  ASSERT_TRUE(check_once(app));
  EXPECT_EQ(app.prompts.size(), 1u);
  EXPECT_NE(log().find("update deferred by user version=0.4.0"), std::string::npos);
  EXPECT_EQ(world.current(), "versions/0.3.0");
}

TEST_F(CheckOnce, LaterAtTheSecondPromptLogsNothingAndKeepsRunning) {
  app.answers = {true, false};
  ASSERT_TRUE(check_once(app));
  const std::string before = log();
  EXPECT_EQ(app.prompts.size(), 2u);
  EXPECT_TRUE(app.restarts.empty());
  // Takes everything from the last "installed" line to the end of the log. Equality means that
  // declining the restart added no line after it.
  EXPECT_EQ(before.substr(before.rfind("info update installed")),
            "info update installed version=0.4.0\n");
  EXPECT_EQ(world.current(), "versions/0.4.0");
}

TEST_F(CheckOnce, NothingNewerOnlyLogsAtDebug) {
  // Replaces the offer made in SetUp with the running version itself.
  world.offer_signed("0.3.0", testing::good_tree());
  ASSERT_TRUE(check_once(app));
  EXPECT_TRUE(app.prompts.empty());
  // Compares the whole log, so any further line would fail the test.
  EXPECT_EQ(log(), "debug no update available\n");
}

TEST_F(CheckOnce, RefusedPackageFailsWithoutASecondPrompt) {
  auto package = testing::make_zip(world.scratch, testing::good_tree());
  // Signed before the byte below is changed, so the signature belongs to different content.
  const auto minisig = world.key.sign(package);
  package[10] ^= 0x20;
  world.offer("0.4.0", package, minisig);
  app.answers = {true, true};
  EXPECT_FALSE(check_once(app));
  // The first prompt needs only the feed, so it still appears. The failed signature check then
  // ends the cycle before the second, and the other scripted answer stays unused.
  EXPECT_EQ(app.prompts.size(), 1u);
  EXPECT_EQ(world.current(), "versions/0.3.0");
}

// The schedule: the runtime records work, and the test moves the clock.
class Schedule : public CheckOnce {
 protected:
  void SetUp() override {
    CheckOnce::SetUp();
    // Must be in place before run is called, which takes the runtime from this global slot.
    context::install_runtime(runtime);
  }
  // Takes the runtime out again, so no later test schedules work on it.
  void TearDown() override { context::install_runtime(nullptr); }

  // Declared before the runtime, whose initialiser uses it.
  zavo_core::time::ManualClock clock;
  std::shared_ptr<context::testing::RecordingRuntime> runtime =
      std::make_shared<context::testing::RecordingRuntime>(clock);
};

TEST_F(Schedule, FirstCycleAt30sThenSixHoursAfterEachCycleEnds) {
  world.offer_signed("0.3.0", testing::good_tree());  // nothing newer: no prompt
  auto access = std::make_shared<ScriptedAccess>(world);
  run(access);
  // Traced in seconds: at 29 nothing has run, at 30 the first cycle runs. It takes no time on the
  // manual clock, so the next is due at 30 + 21,600 = 21,630; at 21,629 the count is still 1.
  runtime->advance(clock, std::chrono::seconds(29), std::chrono::seconds(1));
  EXPECT_EQ(access->builds, 0);
  runtime->advance(clock, std::chrono::seconds(1), std::chrono::seconds(1));
  EXPECT_EQ(access->builds, 1);
  EXPECT_GE(runtime->spawned_blocking(), 1u);
  runtime->advance(clock, std::chrono::seconds(21'599), std::chrono::seconds(1));
  EXPECT_EQ(access->builds, 1);
  runtime->advance(clock, std::chrono::seconds(1), std::chrono::seconds(1));
  EXPECT_EQ(access->builds, 2);
}

TEST_F(Schedule, APromptHeldOpenShiftsTheNextCycle) {
  auto access = std::make_shared<ScriptedAccess>(world);
  // The user answers "Später" after an hour; failing checks still reschedule.
  access->on_prompt = [this] { clock.advance(std::chrono::hours(1)); };
  access->answers = {false};
  run(access);
  // The cycle starts at 30 s and its prompt moves the clock on by 3,600 s, so it ends at 3,630 s
  // and the next is due at 3,630 + 21,600 = 25,230 s.
  runtime->advance(clock, std::chrono::seconds(30), std::chrono::seconds(30));
  EXPECT_EQ(access->builds, 1);
  // Six hours after the start of the cycle would be too early.
  runtime->advance(clock, std::chrono::seconds(21'600 - 3'600), std::chrono::seconds(60));
  EXPECT_EQ(access->builds, 1);
  // From 21,630 s this goes to 25,170 s, one step short of the due time; the last 60 s reach
  // 25,230 s.
  runtime->advance(clock, std::chrono::seconds(3'540), std::chrono::seconds(60));
  EXPECT_EQ(access->builds, 1);
  runtime->advance(clock, std::chrono::seconds(60), std::chrono::seconds(60));
  EXPECT_EQ(access->builds, 2);
  // The second cycle asks again but finds no scripted answer, which counts as declining.
  EXPECT_EQ(access->prompts.size(), 2u);
}

TEST_F(Schedule, AFailedCycleLogsTheWarningAndTriesAgain) {
  // The facility still builds, because the feed is not read until check.
  world.served.feed = "not json";
  auto access = std::make_shared<ScriptedAccess>(world);
  run(access);
  runtime->advance(clock, std::chrono::seconds(30), std::chrono::seconds(30));
  EXPECT_NE(log().find("warning update check failed; retrying next cycle error="),
            std::string::npos)
      << log();
  runtime->advance(clock, std::chrono::seconds(21'600), std::chrono::seconds(21'600));
  // A second build shows that the failed cycle set its timer like a successful one.
  EXPECT_EQ(access->builds, 2);
}

TEST_F(Schedule, NoCycleAfterARestart) {
  auto access = std::make_shared<ScriptedAccess>(world);
  access->answers = {true, true};
  run(access);
  runtime->advance(clock, std::chrono::seconds(30), std::chrono::seconds(30));
  ASSERT_EQ(access->restarts.size(), 1u);
  // The cycle returns before it sets the next timer; a cycle that ended in any other way would
  // leave one pending here.
  EXPECT_EQ(runtime->pending_timers(), 0u);
}

}  // namespace
}  // namespace QuiloRuzorur::updater
