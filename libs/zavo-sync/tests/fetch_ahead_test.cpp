/*
 * Runs folder listings and item lookups that are requested ahead of their reader on a pool of
 * workers, against a fake service told to refuse, cut or hang chosen requests. A listing is read
 * step by step and flattened into short strings, so that order, page sizes and the sort of failure
 * are compared at once. The service's request log is the second witness: it shows how far the code
 * went on asking, which the steps handed to the reader cannot show.
 */
#include "fetch_ahead.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine_fixture.hpp"

namespace zavo_sync::engine::testing {
namespace {

using zavo_sync::detail::ItemsAhead;
using zavo_sync::detail::ListingAhead;
using Kind = ListingAhead::Step::Kind;

class FetchAheadTest : public EngineTest {
 protected:
  // Every step of a listing, as "folder:kind:items".
  static std::vector<std::string> steps_of(ListingAhead& listing) {
    std::vector<std::string> seen;
    // next() yields an empty optional once the listing is over, so a listing that failed to end
    // would hang the test here instead of failing an expectation.
    while (auto step = listing.next()) {
      // The error is dereferenced last, when the step is neither a page nor an end; those two
      // kinds are sorted out first because they need not carry one.
      const char* kind = step->kind == Kind::Page                        ? "page"
                         : step->kind == Kind::End                       ? "end"
                         : ListingAhead::stops_the_listing(*step->error) ? "failed, stopping"
                                                                         : "failed";
      // step->folder is the position in the list given to the listing, not a ULID, so "1:failed:0"
      // speaks of the second folder asked for.
      seen.push_back(std::to_string(step->folder) + ":" + kind + ":" +
                     std::to_string(step->items.size()));
    }
    return seen;
  }

  // `count` items named "i0", "i1", ... in `folder`; their ULIDs in order.
  std::vector<std::string> add_items(const std::string& folder, int count) {
    std::vector<std::string> ulids;
    for (int i = 0; i < count; ++i) {
      ulids.push_back(quilo().add_item("i" + std::to_string(i), folder, Content::bytes("i")));
    }
    return ulids;
  }

  void refuse_listing(const std::string& folder, Fault fault) {
    fault.method = "GET";
    fault.path_prefix = "/api/v2/files/folders/" + folder + "/items";
    // With -1 the fault stays in force for every matching request, so a retry of the listing meets
    // it again.
    fault.times = -1;
    quilo().inject(std::move(fault));
  }

  // Declared in the fixture so that the pool outlives the listings, which are locals of the test
  // bodies and use its threads until they are destroyed.
  zavo_core::BlockingPool workers_{
      {.max_threads = zavo_sync::detail::kRequestWorkers, .name = "test-requests"}};
};

TEST_F(FetchAheadTest, FoldersComeInOrderPageByPageAndARefusedOneDoesNotEndTheListing) {
  const auto big = quilo().add_folder("Big", std::nullopt);
  const auto refused = quilo().add_folder("Refused", std::nullopt);
  const auto small = quilo().add_folder("Small", std::nullopt);
  // More than one page: 150 items arrive as a page of 100 and a page of 50, while the single item
  // in "Small" makes one page.
  for (int i = 0; i < 150; ++i) {
    quilo().add_item("b" + std::to_string(i), big, Content::bytes("b"));
  }
  quilo().add_item("s", small, Content::bytes("s"));
  refuse_listing(refused, Fault{.status = 403, .body = R"({"message":"no"})"});

  ListingAhead listing(workers_, *api_, {big, refused, small}, "list items", {});
  // A folder that was read ends with an empty "end" step. The refused one gives a single "failed"
  // step and no end, and folder 2 is still listed after it.
  EXPECT_EQ(steps_of(listing), (std::vector<std::string>{"0:page:100", "0:page:50", "0:end:0",
                                                         "1:failed:0", "2:page:1", "2:end:0"}));
}

TEST_F(FetchAheadTest, AFailureThatWouldStrikeEveryFolderEndsTheListingThere) {
  const auto first = quilo().add_folder("First", std::nullopt);
  const auto cut = quilo().add_folder("Cut", std::nullopt);
  const auto never = quilo().add_folder("Never", std::nullopt);
  quilo().add_item("f", first, Content::bytes("f"));
  // A connection cut without a reply says nothing about this folder in particular, unlike the 403
  // in the test above, so it counts as a failure that stops the listing.
  refuse_listing(cut, Fault{.close_without_reply = true});

  ListingAhead listing(workers_, *api_, {first, cut, never}, "list items", {});
  EXPECT_EQ(steps_of(listing),
            (std::vector<std::string>{"0:page:1", "0:end:0", "1:failed, stopping:0"}));
  // The steps alone would not reveal a request made ahead for the third folder and then thrown
  // away; the request log does.
  EXPECT_TRUE(requests_to("/api/v2/files/folders/" + never).empty());
}

// A reader that stops reading (its store write failed) leaves the listing
// waiting for room; ending the listing must stop it there, not list on.
TEST_F(FetchAheadTest, AReaderThatLeavesEarlyStopsTheListing) {
  std::vector<std::string> folders;
  // Forty folders need at least forty requests to list in full, which leaves a wide gap between
  // stopping early and running on to the end.
  for (int i = 0; i < 40; ++i) {
    folders.push_back(quilo().add_folder("F" + std::to_string(i), std::nullopt));
    quilo().add_item("x", folders.back(), Content::bytes("x"));
  }
  {
    // The inner scope destroys the listing after one step, while most folders are still unread;
    // the requests are counted after that.
    ListingAhead listing(workers_, *api_, folders, "list items", {});
    const auto step = listing.next();
    ASSERT_TRUE(step);
    EXPECT_EQ(step->folder, 0u);
  }
  // Just the upper bound is checked, since how many folders were already requested when the reader
  // left depends on the timing of the workers.
  EXPECT_LT(requests_to("/api/v2/files/folders/").size(), folders.size());
}

TEST_F(FetchAheadTest, AStopFromOutsideEndsTheListingWithAFailure) {
  const auto folder = quilo().add_folder("Slow", std::nullopt);
  refuse_listing(folder, Fault{.hang = true});
  std::stop_source stop;
  ListingAhead listing(workers_, *api_, {folder}, "list items", stop.get_token());
  // Nothing waits for the hanging request to start, so the single stopping failure must come out
  // whether the stop lands before or during it.
  stop.request_stop();
  EXPECT_EQ(steps_of(listing), (std::vector<std::string>{"0:failed, stopping:0"}));
}

TEST_F(FetchAheadTest, ItemRecordsComeBackInTheOrderAskedWithAGoneOneInPlace) {
  const auto folder = quilo().add_folder("Docs", std::nullopt);
  std::vector<std::string> ulids = add_items(folder, 9);
  const auto gone = quilo().add_item("gone", folder, Content::bytes("g"));
  quilo().delete_item(gone);
  // The deleted item goes to index 4, with live ones on both sides. If its failure were left out
  // of the answers, the sizes would be 9 against 10 and the later items would sit one place too
  // early.
  ulids.insert(ulids.begin() + 4, gone);

  const auto answers = zavo_sync::detail::get_items(workers_, *api_, ulids, {});
  ASSERT_EQ(answers.size(), ulids.size());
  for (std::size_t i = 0; i < ulids.size(); ++i) {
    if (ulids[i] == gone) {
      ASSERT_FALSE(answers[i]);
      // typed() can be null, so it is checked before the error's kind is read through it.
      ASSERT_NE(answers[i].error().typed(), nullptr);
      EXPECT_TRUE(answers[i].error().typed()->is<zavo_core::error::Error::NotFound>());
    } else {
      ASSERT_TRUE(answers[i]) << answers[i].error().full_text();
      EXPECT_EQ(answers[i]->ulid, ulids[i]);
    }
  }
  EXPECT_TRUE(zavo_sync::detail::get_items(workers_, *api_, {}, {}).empty());
}

// The thread that wants the answers makes the requests no worker has begun,
// so workers that cannot be had mean fewer requests at once, not a wait.
TEST_F(FetchAheadTest, WithNoWorkerToBeHadTheCallerMakesEveryRequestAndTheListingEnds) {
  const auto folder = quilo().add_folder("Docs", std::nullopt);
  std::vector<std::string> ulids = add_items(folder, 6);
  // Shut down before anything is asked, so no request below can count on a worker.
  workers_.shut_down();

  const auto answers = zavo_sync::detail::get_items(workers_, *api_, ulids, {});
  ASSERT_EQ(answers.size(), ulids.size());
  for (std::size_t i = 0; i < ulids.size(); ++i) {
    ASSERT_TRUE(answers[i]) << answers[i].error().full_text();
    EXPECT_EQ(answers[i]->ulid, ulids[i]);
  }
  // A listing does not fall back on its reader as get_items does: it reports one stopping failure
  // for the first folder, so next() neither blocks nor ends without a word.
  ListingAhead listing(workers_, *api_, {folder}, "list items", {});
  EXPECT_EQ(steps_of(listing), (std::vector<std::string>{"0:failed, stopping:0"}));
}

// A poll that fails while its moved items are still being requested drops
// them: the requests in flight are stopped and no further one begins.
TEST_F(FetchAheadTest, RequestsAheadDroppedUnansweredStopAndBeginNoMore) {
  const auto folder = quilo().add_folder("Docs", std::nullopt);
  // Twelve items prove something only while kItemRequestsAtOnce is below twelve; raise this count
  // along with that limit.
  std::vector<std::string> ulids = add_items(folder, 12);
  quilo().inject(
      Fault{.method = "GET", .path_prefix = "/api/v2/files/items/", .times = -1, .hang = true});
  {
    ItemsAhead ahead(workers_, *api_, ulids, {}, ItemsAhead::Caller::WorksElsewhere);
    // Dropped once requests hang in flight (generous bound: a loaded machine).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until as many requests as may run at once have reached the service, so that dropping
    // the object really interrupts requests in flight.
    while (requests_to("/api/v2/files/items/").size() < zavo_sync::detail::kItemRequestsAtOnce &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // An upper bound, so a slow machine that ran out of time above does not fail the test; one
  // request begun beyond the limit does.
  EXPECT_LE(requests_to("/api/v2/files/items/").size(), zavo_sync::detail::kItemRequestsAtOnce);
}

}  // namespace
}  // namespace zavo_sync::engine::testing
