// The run loop on its own thread against the fake service, a real database
// and a real sync root.
#include "run_loop_fixture.hpp"

namespace zavo_sync::engine::testing {
namespace {

// Settings below 5 s are raised to 5. For setting 0 the clock goes 4 s (no poll), 1 s (the first)
// and 5 s (the second); for setting 6 it goes 5, 1 and 6 s. The zero also shows that starting the
// loop is not itself a poll.
TEST_F(RunLoopTest, TicksComeEveryIntervalOfAtLeastFiveSeconds) {
  for (const auto& [setting, interval] :
       {std::pair{0u, 5}, std::pair{1u, 5}, std::pair{5u, 5}, std::pair{6u, 6}}) {
    SCOPED_TRACE(setting);
    // The last round's loop still uses the engine, so it has to be joined before the engine is
    // replaced below. In the first round no thread exists and this returns at once.
    stop();
    EngineSettings settings;
    settings.sync_root = root_;
    // The loop takes the command receiver by move, so an engine that has run cannot be started
    // again and each round needs a new pair.
    auto [engine, commands] =
        Engine::create(*api_, *store_, settings, EngineEnvironment{&clock_, [] { return 0.5; }});
    engine_.emplace(std::move(engine));
    commands_.emplace(std::move(commands));
    quilo().clear_requests();
    start(setting);
    advance(std::chrono::seconds(interval - 1));
    EXPECT_EQ(polls(), 0u);
    advance(1s);
    EXPECT_EQ(polls(), 1u);
    advance(std::chrono::seconds(interval));
    EXPECT_EQ(polls(), 2u);
  }
}

// The sync-now comes at 30 s, so the next tick is due at 90 s. The check at 89 s still finds one
// poll; the old schedule would have added one at 60 s.
TEST_F(RunLoopTest, SyncNowPollsAtOnceAndMovesTheNextTick) {
  start(60);
  advance(30s);
  engine().sync_now();
  settle();
  EXPECT_EQ(polls(), 1u);
  advance(59s);  // the tick moved to 60 s after the sync-now
  EXPECT_EQ(polls(), 1u);
  advance(1s);
  EXPECT_EQ(polls(), 2u);
}

TEST_F(RunLoopTest, PauseStopsTicksButNotSyncNowAndResumePollsAtOnce) {
  start(60);
  engine().pause();
  settle();
  // Two ticks fall due while paused, and neither may poll.
  advance(60s);
  advance(60s);
  EXPECT_EQ(polls(), 0u);
  EXPECT_EQ(engine().status().safety.started_at, std::nullopt);  // no deletion step ran

  engine().sync_now();
  settle();
  EXPECT_EQ(polls(), 1u);

  engine().resume();
  settle();
  // The resume adds a poll of its own, and the next tick then comes a full interval later.
  EXPECT_EQ(polls(), 2u);
  advance(60s);
  EXPECT_EQ(polls(), 3u);
  EXPECT_TRUE(engine().status().safety.started_at.has_value());
}

// Polls run at 60, 65 and 75 s. The first failure only sets the error text, the second turns the
// engine offline, and the third poll succeeds and clears both.
TEST_F(RunLoopTest, TwoFailedPollsGoOfflineAndASuccessComesBack) {
  start(60);
  quilo().inject(Fault{.path_prefix = "/api/v2/sync/changes", .times = 2, .status = 500});
  advance(60s);
  auto status = engine().status();
  EXPECT_FALSE(status.offline);
  ASSERT_TRUE(status.last_error);
  EXPECT_TRUE(status.last_error->starts_with("poll: ")) << *status.last_error;

  advance(5s);  // the first back-off: 4 to 6 s, 5 with the fixed jitter
  EXPECT_EQ(polls(), 2u);
  EXPECT_TRUE(engine().status().offline);

  advance(10s);  // the second: 8 to 12 s
  EXPECT_EQ(polls(), 3u);
  status = engine().status();
  EXPECT_FALSE(status.offline);
  EXPECT_FALSE(status.last_error);
  // After the success the normal interval of 60 s counts again, so 59 s bring no further poll.
  advance(59s);
  EXPECT_EQ(polls(), 3u);
}

TEST_F(RunLoopTest, ARateLimitWaitsForTheRetryAfter) {
  start(60);
  quilo().inject(Fault{
      .path_prefix = "/api/v2/sync/changes", .status = 429, .headers = {{"retry-after", "1000"}}});
  advance(60s);
  EXPECT_EQ(polls(), 1u);
  // The server's 1000 s take the place of the interval; a loop still ticking every 60 s would have
  // polled long before.
  advance(999s);
  EXPECT_EQ(polls(), 1u);
  advance(1s);
  EXPECT_EQ(polls(), 2u);
}

// A folder listing answered 503 once at start (a passing outage, not a
// refusal of the folder): the start fails visibly, and the next tick
// repeats the reconcile, which brings the folder's items.
TEST_F(RunLoopTest, AListingOutageAtStartIsShownAndTheReconcileRepeated) {
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  const auto item = quilo().add_item("a.txt", docs, Content::bytes("a"));
  quilo().inject(Fault{.method = "GET",
                       .path_prefix = "/api/v2/files/folders/" + docs + "/items",
                       .status = 503,
                       .body = R"({"message":"Service Unavailable"})"});
  start(60);
  auto status = engine().status();
  EXPECT_EQ(status.last_error, "init reconcile: list items");
  // The loop's thread is alive and will retry, but the engine does not call itself running until a
  // reconcile has succeeded.
  EXPECT_FALSE(status.running);
  EXPECT_FALSE(store().get_item(item).value());
  EXPECT_NE(log().find("initial reconcile failed error=list items"), std::string::npos) << log();

  advance(60s);
  status = engine().status();
  EXPECT_EQ(status.last_error, std::nullopt);
  EXPECT_TRUE(status.running);
  EXPECT_TRUE(store().get_item(item).value());
}

TEST_F(RunLoopTest, ARefusedTokenPausesWithTheSignInTextAndCountsAsSuccess) {
  start(60);
  quilo().revoke_token(quilo().token());
  advance(60s);
  const auto status = engine().status();
  // Nobody called pause: the engine paused itself when the server refused the token.
  EXPECT_TRUE(status.paused);
  EXPECT_FALSE(status.auth_ok);
  EXPECT_FALSE(status.offline);
  EXPECT_TRUE(status.last_error.has_value());
  advance(60s);
  EXPECT_EQ(polls(), 1u);  // paused: the next tick does not poll
}

TEST_F(RunLoopTest, LocalChangesQueueWorkUnlessPausedAndAClosedChannelIsNoBusyLoop) {
  start(60);
  write_file(root_ / "a.txt", "a");
  engine().pause();
  local_changes_->send(LocalChange::Created{root_ / "a.txt"});
  settle();
  // A change that arrives during a pause queues no job, so the test reports the same file again
  // after the resume.
  EXPECT_TRUE(store().recent_jobs(10).value().empty());

  engine().resume();
  local_changes_->send(LocalChange::Created{root_ / "a.txt"});
  settle();
  const auto jobs = store().recent_jobs(10).value();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].kind, "upload");
  // The sum is 0 only for a job nobody has touched. One attempt counts, and so does a job that is
  // done with no attempt recorded.
  EXPECT_NE(jobs[0].attempts + (jobs[0].state == "done" ? 1 : 0), 0);  // the drain took it

  // Dropping the sender closes the channel. A loop that kept waking for the closed channel would
  // never become idle, and the wait below would not return.
  local_changes_.reset();
  settle();
  // The resume has already polled, so the tick is measured against the count so far.
  const auto before = polls();
  advance(60s);
  EXPECT_EQ(polls(), before + 1);
}

TEST_F(RunLoopTest, ShutdownEndsTheLoopAndLaterCommandsAreLost) {
  start(60);
  engine().shutdown();
  // Joined first, so the commands below are sure to meet a loop that has ended.
  loop_.join();
  engine().sync_now();
  engine().pause();
  // The paused flag is set by the call itself and does not need the loop to handle the command.
  EXPECT_TRUE(engine().status().paused);
  EXPECT_EQ(polls(), 0u);
}

}  // namespace
}  // namespace zavo_sync::engine::testing
