// Conflicts and folder decisions on a real store, with an engine whose run
// loop is not started: jobs stay queued where the test can read them, and
// the commands it is sent wait in its channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "quilo_ruzorur/commands/conflicts.hpp"
#include "zavo_api/client.hpp"
#include "zavo_sync/engine.hpp"

namespace QuiloRuzorur::commands::testing {
namespace {

using zavo_testing::quilo::Content;
using zavo_testing::quilo::Fault;

// Tests that call make_active() get a client, engine and store in the context's three active
// slots. The first test leaves that call out to see the commands without an account.
class ConflictsTest : public CommandsTest {
 protected:
  // Has to run before a test touches store_ or engine_, which are empty optionals until then. The
  // engine and the context get the same store the test writes to, so rows inserted directly are
  // what the commands read.
  void make_active() {
    // The store takes the manual clock, which gives the fixed created_at in the expected JSON
    // below.
    store_ = zavo_state::store::Store::open(home_ / "state.db", clock_).value();
    auto api = zavo_api::client::ApiClient::create(quilo_->base_url(), quilo_->token()).value();
    auto [engine, commands] = zavo_sync::engine::Engine::create(
        api, *store_, {}, zavo_sync::engine::EngineEnvironment{.clock = &clock_});
    engine_ = engine;
    // Moved into a member because the local binding ends with this method, while the receiving end
    // is to last as long as the test.
    commands_.emplace(std::move(commands));
    context_->active_api.set(api);
    context_->active_engine.set(engine);
    context_->active_store.set(*store_);
  }

  // Turns the newest-first list round, so index 0 is the job queued first. The limit of 10,000
  // lies well above the 300 jobs of the largest test here.
  [[nodiscard]] std::vector<zavo_state::store::JobRecord> jobs_oldest_first() const {
    auto jobs = store_->recent_jobs(10'000).value();
    std::reverse(jobs.begin(), jobs.end());
    return jobs;
  }

  [[nodiscard]] std::string decision_of(const std::string& folder) const {
    return store_->get_folder_decision(folder).value().value_or("<none>");
  }

  // Members are destroyed in reverse order: this engine handle goes before the store it was
  // created over.
  std::optional<zavo_state::store::Store> store_;
  std::optional<zavo_sync::engine::Engine> engine_;
  std::optional<zavo_sync::engine::CommandReceiver> commands_;
};

TEST_F(ConflictsTest, WithoutAnActiveAccountListsAreEmptyAndDecisionsRefused) {
  EXPECT_EQ(list_conflicts(*context_).value().dump(), "[]");
  EXPECT_EQ(list_folder_decisions(*context_).value().dump(), "[]");
  EXPECT_TRUE(dismiss_conflict(*context_, 1));
  // Even "bogus" gets the missing-account error and not the one for an unknown decision, so the
  // account is checked first.
  for (const char* decision : {"sync", "exclude", "bogus"}) {
    auto decided = decide_folder(*context_, "01F", decision);
    ASSERT_FALSE(decided);
    EXPECT_EQ(decided.error().text(), "Kein aktives Konto");
  }
}

TEST_F(ConflictsTest, ConflictsAreListedAsRecordsAndDismissedWithARecount) {
  make_active();
  ASSERT_TRUE(store_->insert_conflict("01ITEMA", "a (Konflikt).txt", std::nullopt, "/r/a.txt"));
  ASSERT_TRUE(store_->insert_conflict("01ITEMB", "b.txt", std::string("01ORIG"), "/r/b.txt"));
  // The rows went straight into the store, past the engine, so its count has to be refreshed
  // before the status can show 2.
  engine_->refresh_conflict_count();
  ASSERT_EQ(engine_->status().open_conflicts, 2);

  // Both rows carry the same created_at because the clock stands still, yet id 2 comes before id
  // 1: the later insert is listed first. A missing original id appears as JSON null, not as an
  // absent key.
  EXPECT_EQ(list_conflicts(*context_).value().dump(),
            R"([{"id":2,"item_ulid":"01ITEMB","name":"b.txt","original_item_ulid":"01ORIG",)"
            R"("local_path":"/r/b.txt","created_at":"2023-11-14T22:13:20Z"},)"
            R"({"id":1,"item_ulid":"01ITEMA","name":"a (Konflikt).txt","original_item_ulid":null,)"
            R"("local_path":"/r/a.txt","created_at":"2023-11-14T22:13:20Z"}])");

  // No refresh by the test follows this call, so the drop from 2 to 1 shows that the command
  // recounts by itself.
  ASSERT_TRUE(dismiss_conflict(*context_, 2));
  EXPECT_EQ(engine_->status().open_conflicts, 1);
  // An id no row has, and one already dismissed, are no errors.
  EXPECT_TRUE(dismiss_conflict(*context_, 99));
  EXPECT_TRUE(dismiss_conflict(*context_, 2));
  ASSERT_TRUE(dismiss_conflict(*context_, 1));
  EXPECT_EQ(list_conflicts(*context_).value().dump(), "[]");
  EXPECT_EQ(engine_->status().open_conflicts, 0);
}

TEST_F(ConflictsTest, OnlyExactDecisionsAreStoredAndExcludeQueuesNothing) {
  make_active();
  // 7,000,000,000 does not fit into 32 bits, so the listing below also checks that the size keeps
  // its full width through store and JSON.
  ASSERT_TRUE(store_->insert_folder_decision("01BIG", "Videos", 7'000'000'000, "pending"));
  engine_->refresh_folder_decision_count();
  EXPECT_EQ(list_folder_decisions(*context_).value().dump(),
            R"([{"folder_ulid":"01BIG","name":"Videos","size_bytes":7000000000,)"
            R"("decision":"pending","created_at":"2023-11-14T22:13:20Z"}])");

  // Near misses: wrong case, a leading space, nothing at all. The error repeats the input
  // unchanged, so for the empty string it ends right after the colon and space.
  for (const char* decision : {"Sync", " sync", "EXCLUDE", ""}) {
    auto decided = decide_folder(*context_, "01BIG", decision);
    ASSERT_FALSE(decided) << decision;
    EXPECT_EQ(decided.error().text(), std::string("Unbekannte Entscheidung: ") + decision);
  }
  EXPECT_EQ(decision_of("01BIG"), "pending");

  // A folder without a row: nothing changes but the recount.
  ASSERT_TRUE(decide_folder(*context_, "01NOROW", "exclude"));
  EXPECT_EQ(decision_of("01NOROW"), "<none>");

  // Excluding takes the row out of the pending list but keeps it in the store with its new
  // decision. It is purely local: no job is queued and the service sees no request.
  ASSERT_TRUE(decide_folder(*context_, "01BIG", "exclude"));
  EXPECT_EQ(decision_of("01BIG"), "exclude");
  EXPECT_EQ(list_folder_decisions(*context_).value().dump(), "[]");
  EXPECT_EQ(engine_->status().pending_folder_decisions, 0);
  EXPECT_TRUE(jobs_oldest_first().empty());
  EXPECT_TRUE(quilo_->requests().empty());
}

TEST_F(ConflictsTest, SyncQueuesADownloadOfEveryItemOnEveryPage) {
  make_active();
  const auto folder = quilo_->add_folder("Videos", std::nullopt);
  // 300 items at 100 a page fill exactly three pages, so the test also pins that no empty fourth
  // page is requested.
  for (int i = 0; i < 300; ++i) {
    quilo_->add_item("f" + std::to_string(i), folder, Content::bytes("x"));
  }
  ASSERT_TRUE(store_->insert_folder_decision(folder, "Videos", 300, "pending"));
  engine_->refresh_folder_decision_count();
  ASSERT_EQ(engine_->status().pending_folder_decisions, 1);
  // Drops what was recorded so far, leaving only the requests of decide_folder to compare.
  quilo_->clear_requests();

  ASSERT_TRUE(decide_folder(*context_, folder, "sync"));

  // The listing the engine asked for, and a job per listed item in its order.
  std::vector<std::string> queries;
  for (const auto& request : quilo_->requests()) queries.push_back(request.query);
  EXPECT_EQ(queries,
            (std::vector<std::string>{"page=1&limit=100", "page=2&limit=100", "page=3&limit=100"}));
  // A second client fetches the expected order. Its own requests are recorded too, which is why
  // the queries were copied out before this point.
  const auto client = zavo_api::client::ApiClient::create(quilo_->base_url(), quilo_->token());
  std::vector<std::string> listed;
  for (int page = 1; page <= 3; ++page) {
    const auto items = client->folder_items(folder, page, 100).value();
    for (const auto& item : items.data) listed.push_back(item.ulid);
  }
  const auto jobs = jobs_oldest_first();
  ASSERT_EQ(jobs.size(), 300U);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].kind, "download");
    // Compared as raw text, so key order and spacing of the payload count as well.
    EXPECT_EQ(jobs[i].payload, R"({"kind":"download","item_ulid":")" + listed[i] + R"("})");
  }
  EXPECT_EQ(decision_of(folder), "sync");
  EXPECT_EQ(engine_->status().pending_folder_decisions, 0);
}

TEST_F(ConflictsTest, AFailedPageEndsSyncWithListItemsAndKeepsTheJobsBeforeIt) {
  make_active();
  const auto folder = quilo_->add_folder("Videos", std::nullopt);
  for (int i = 0; i < 250; ++i) {
    quilo_->add_item("f" + std::to_string(i), folder, Content::bytes("x"));
  }
  ASSERT_TRUE(store_->insert_folder_decision(folder, "Videos", 250, "pending"));
  // The first matching request, page 1, passes and the next one gets a 500. Of the 250 items only
  // the first 100 are therefore listed.
  quilo_->inject(Fault{.method = "GET",
                       .path_prefix = "/api/v2/files/folders/" + folder + "/items",
                       .pass_first = 1,
                       .status = 500});

  auto decided = decide_folder(*context_, folder, "sync");

  ASSERT_FALSE(decided);
  EXPECT_EQ(decided.error().text(), "list items");
  EXPECT_EQ(jobs_oldest_first().size(), 100U);
  // The decision reads "sync" although the listing failed, so a failed page does not put the
  // folder back to "pending".
  EXPECT_EQ(decision_of(folder), "sync");
}

// Unescaped, the slash would split the id into two path segments and the question mark would start
// a query. They have to arrive as %2F and %3F within one segment.
TEST_F(ConflictsTest, AFolderIdStaysOnePathSegment) {
  make_active();
  auto decided = decide_folder(*context_, "a/b?c", "sync");
  ASSERT_FALSE(decided);
  EXPECT_EQ(decided.error().text(), "list items");
  const auto requests = quilo_->requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].path, "/api/v2/files/folders/a%2Fb%3Fc/items");
}

}  // namespace
}  // namespace QuiloRuzorur::commands::testing
