// A pause or a shutdown reaches the server call in progress: a trickling
// download, a stalled upload chunk and a listing that never ends are cut
// short instead of holding the loop, and the work cut short is done again
// later, not counted as a failure.
//
// These calls run on real time (the fake service trickles one byte every two
// seconds), so the test waits with bounds far above the second a stop takes
// and far below what the call would take to end by itself.
#include <future>

#include "run_loop_fixture.hpp"

namespace zavo_sync::engine::testing {
namespace {

enum class Stop { Shutdown, Pause };

// Far more than a stop needs on a loaded machine; far less than the work
// would take by itself (a 100-byte trickle needs 200 s, the stalled chunk
// runs into the client's 60 s limit, the listing never ends).
constexpr auto kBound = std::chrono::milliseconds(20'000);

class StopTest : public RunLoopTest, public ::testing::WithParamInterface<Stop> {
 protected:
  // Pauses or shuts down the engine while `running` holds and checks that
  // the loop lets go in time: for a shutdown the loop ends, for a pause it
  // goes idle. `unblock` ends the work from the server's side when the stop
  // did not, so that a failing test still ends.
  void stop_and_expect_it_ends(const std::function<void()>& unblock) {
    const auto started = std::chrono::steady_clock::now();
    bool ended = false;
    // Declared here: waiting for a future that never ends blocks its
    // destruction, which must come after `unblock`.
    std::future<void> idle;
    if (GetParam() == Stop::Shutdown) {
      engine().shutdown();
      ended = within(kBound, [&] { return loop_ended_.load(); });
    } else {
      engine().pause();
      idle = std::async(std::launch::async, [&] { bell_.wait_idle(); });
      ended = idle.wait_for(kBound) == std::future_status::ready;
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(ended) << "the work went on after the stop";
    if (!ended) unblock();
    if (GetParam() == Stop::Shutdown) loop_.join();
    RecordProperty(
        "stop_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }

  // The only job row, which must still be due as it was queued.
  void expect_job_untouched(const std::string& kind) {
    const auto jobs = store().recent_jobs(10).value();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].kind, kind);
    EXPECT_EQ(jobs[0].state, "pending");
    EXPECT_EQ(jobs[0].attempts, 0);
    EXPECT_EQ(jobs[0].last_error, std::nullopt);
    EXPECT_EQ(engine().status().last_error, std::nullopt);
    EXPECT_EQ(log().find("job failed"), std::string::npos);
  }

  // Lets the poll tick fall due without waiting for the loop to finish it.
  void tick_without_waiting() {
    clock_.advance(60s);
    bell_.ring();
  }
};

INSTANTIATE_TEST_SUITE_P(Stops, StopTest, ::testing::Values(Stop::Shutdown, Stop::Pause),
                         [](const auto& info) {
                           return info.param == Stop::Shutdown ? "Shutdown" : "Pause";
                         });

TEST_P(StopTest, ATricklingDownloadEndsAndItsJobRunsAgainAfterwards) {
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  const std::string content(100, 'z');
  const auto slow = quilo().add_item("langsam.bin", docs, Content::bytes(content));
  quilo().inject(Fault{.method = "GET",
                       .path_prefix = "/api/v2/files/items/" + slow + "/download",
                       .trickle = std::chrono::milliseconds(2000)});
  engine().update_settings([](EngineSettings& s) { s.mirror_contents = true; });
  start(60);  // the reconcile queues the download
  tick_without_waiting();
  ASSERT_TRUE(within(kBound, [&] {
    const auto transfer = engine().status().current_transfer;
    return transfer && transfer->done_bytes >= 1;
  })) << "the download did not start";

  stop_and_expect_it_ends([&] {
    quilo().clear_faults();
    quilo().stop();
  });
  expect_job_untouched("download");
  EXPECT_EQ(engine().status().current_transfer, std::nullopt);
  if (GetParam() == Stop::Shutdown) return;

  quilo().clear_faults();
  engine().resume();
  settle();
  EXPECT_EQ(read_file(root_ / "Docs" / "langsam.bin"), content);
  EXPECT_EQ(store().recent_jobs(10).value().at(0).state, "done");
}

TEST_P(StopTest, AStalledUploadChunkEndsAndItsJobRunsAgainAfterwards) {
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  start(60);
  const fs::path path = root_ / "Docs" / "bericht.txt";
  write_file(path, "report bytes");
  ASSERT_TRUE(engine().enqueue(JobKind::Upload{path.string(), std::nullopt, docs}));
  quilo().inject(Fault{
      .method = "PUT", .path_prefix = "/api/v2/files/uploads/", .delay = std::chrono::minutes(10)});
  tick_without_waiting();
  ASSERT_TRUE(within(kBound, [&] {
    for (const auto& request : requests_to("/api/v2/files/uploads/")) {
      if (request.method == "PUT") return true;
    }
    return false;
  })) << "the chunk was not sent";

  stop_and_expect_it_ends([&] { quilo().stop(); });
  expect_job_untouched("upload");
  if (GetParam() == Stop::Shutdown) return;

  quilo().clear_faults();
  engine().resume();
  settle();
  const auto items = quilo().items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].current().content.all(), "report bytes");
  EXPECT_EQ(store().recent_jobs(10).value().at(0).state, "done");
}

TEST_P(StopTest, AnEndlessListingEndsAndTheReconcileIsRepeatedLater) {
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  const auto real = quilo().add_item("a.txt", docs, Content::bytes("a"));
  quilo().set_endless_listing(true);
  start(60, Wait::NoWait);
  ASSERT_TRUE(within(kBound, [&] {
    return requests_to("/api/v2/files/folders/" + docs + "/items").size() >= 3;
  })) << "the listing did not start";

  stop_and_expect_it_ends([&] { quilo().set_endless_listing(false); });
  EXPECT_EQ(engine().status().last_error, std::nullopt);
  EXPECT_FALSE(engine().status().running);
  EXPECT_EQ(log().find("initial reconcile failed"), std::string::npos);
  if (GetParam() == Stop::Shutdown) return;

  quilo().set_endless_listing(false);
  engine().resume();
  settle();
  EXPECT_TRUE(engine().status().running);
  EXPECT_EQ(stored_item(real).local_path, (root_ / "Docs" / "a.txt").string());
}

}  // namespace
}  // namespace zavo_sync::engine::testing
