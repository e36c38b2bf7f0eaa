// Convergence after every kind of server change: each test makes the
// change against the fake service, lets the engine poll and drain, and
// asserts the local tree and the rows it ends in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine_fixture.hpp"

namespace zavo_sync::engine::testing {
namespace {

// Content mirroring is on in all these tests, because they compare file contents on disk and not
// only rows.
class ConvergenceTest : public EngineTest {
 protected:
  ConvergenceTest() {
    engine().update_settings([](EngineSettings& s) { s.mirror_contents = true; });
  }

  // A poll and a drain, repeated until the feed has nothing more.
  void catch_up() {
    // Ten rounds bound the loop, so an engine that never reaches the service's cursor ends in the
    // caller's own assertions instead of a hang.
    for (int i = 0; i < 10; ++i) {
      // ASSERT_TRUE returns from this helper only: a failed poll marks the test as failed, and the
      // caller still runs on to its checks.
      ASSERT_TRUE(worker().poll_changes());
      worker().drain_jobs();
      if (store().get_cursor().value() == quilo().cursor()) return;
    }
  }

  // Every regular file below the sync root, relative path -> content.
  std::map<std::string, std::string> local_files() {
    std::map<std::string, std::string> files;
    // Hidden files are walked too, so a leftover partial or a parked file would show up in a
    // comparison with the expected map. Directories are not listed; tests that care about them ask
    // fs::exists.
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.is_regular_file())
        files[fs::relative(entry.path(), root_).string()] = read_file(entry.path());
    }
    return files;
  }

  std::vector<std::string> failed_or_pending_jobs() {
    std::vector<std::string> open;
    const auto jobs = store().recent_jobs(1000).value();
    for (const auto& job : jobs) {
      // Each entry is "kind: last error", so a failed comparison against the empty list prints
      // what went wrong. A job still waiting without an error appears with nothing after the
      // colon.
      if (job.state != "done") open.push_back(job.kind + ": " + job.last_error.value_or(""));
    }
    return open;
  }
};

// Both target names are taken locally by the other item's file, so neither rename can simply run
// first. The contents have to follow the ids: a, holding "alpha", ends as b.txt.
TEST_F(ConvergenceTest, ANameSwapOnTheServerConvergesInOneDrain) {
  const auto swap = quilo().add_folder("Swap", std::nullopt);
  const auto a = quilo().add_item("a.txt", swap, Content::bytes("alpha"));
  const auto b = quilo().add_item("b.txt", swap, Content::bytes("beta"));
  ASSERT_TRUE(worker().initial_reconcile());
  worker().drain_jobs();

  // The server needs the detour over tmp.txt as well, but the feed is read only after the third
  // rename, when a is already b.txt and b is already a.txt.
  quilo().rename_item(a, "tmp.txt");
  quilo().rename_item(b, "a.txt");
  quilo().rename_item(a, "b.txt");
  catch_up();

  // Comparing the whole map also rules out a leftover tmp.txt or a file parked under a temporary
  // name.
  EXPECT_EQ(local_files(),
            (std::map<std::string, std::string>{{"Swap/a.txt", "beta"}, {"Swap/b.txt", "alpha"}}));
  EXPECT_EQ(stored_item(a).local_path, (root_ / "Swap" / "b.txt").string());
  EXPECT_EQ(stored_item(b).local_path, (root_ / "Swap" / "a.txt").string());
  EXPECT_EQ(failed_or_pending_jobs(), std::vector<std::string>{});
}

// The counterpart of the swap above: there the file in the way had a new name to go to, here it
// has none, so it must not be displaced.
TEST_F(ConvergenceTest, AFileInTheWayThatStaysIsNeverMovedAside) {
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  const auto a = quilo().add_item("a.txt", docs, Content::bytes("alpha"));
  const auto b = quilo().add_item("b.txt", docs, Content::bytes("beta"));
  ASSERT_TRUE(worker().initial_reconcile());
  worker().drain_jobs();

  // The server lets a take b's name while b keeps it (a stale listing, or
  // another client's race): b's file is b's and stays where it is.
  quilo().rename_item(a, "b.txt");
  catch_up();
  EXPECT_EQ(read_file(root_ / "Docs" / "b.txt"), "beta");
  EXPECT_EQ(stored_item(b).local_path, (root_ / "Docs" / "b.txt").string());
  // This is the temporary name b's file would carry if it had been moved aside to make room for a.
  EXPECT_FALSE(fs::exists(root_ / "Docs" / (".zavo.part." + b + ".move")));
}

// The stop and restart are played by a second initial_reconcile over the same store, with no drain
// or poll between the deletions and that call.
TEST_F(ConvergenceTest, AFolderDeletedWhileTheEngineWasStoppedLosesItsFilesAfterTheRestart) {
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  const auto gone = quilo().add_folder("Gone", docs);
  const auto inner = quilo().add_folder("Inner", gone);
  const auto g = quilo().add_item("g.txt", gone, Content::bytes("g"));
  const auto i = quilo().add_item("i.txt", inner, Content::bytes("i"));
  const auto kept = quilo().add_item("kept.txt", docs, Content::bytes("k"));
  const auto deleted = quilo().add_item("deleted.txt", docs, Content::bytes("d"));
  ASSERT_TRUE(worker().initial_reconcile());
  worker().drain_jobs();
  // Four files: g.txt, i.txt, kept.txt and deleted.txt. Without this check the test could pass on
  // files that were never downloaded.
  ASSERT_EQ(local_files().size(), 4u);

  // Stopped: the server deletes a folder (with everything in it) and an item.
  quilo().delete_folder(gone);
  // The engine learns of neither deletion until the reconcile below, so the rows and files of both
  // are still in place when it starts.
  quilo().delete_item(deleted);

  // The restart: a reconcile over the kept cursor, then the feed.
  ASSERT_TRUE(worker().initial_reconcile());
  worker().drain_jobs();
  catch_up();

  EXPECT_EQ(local_files(), (std::map<std::string, std::string>{{"Docs/kept.txt", "k"}}));
  // local_files lists regular files only, so an empty directory left behind would go unnoticed
  // without this check.
  EXPECT_FALSE(fs::exists(root_ / "Docs" / "Gone"));
  // The rows must go with the files, including that of i, which sat one level deeper in Inner. A
  // remaining row would name a local path that no longer exists.
  EXPECT_FALSE(store().get_item(g).value());
  EXPECT_FALSE(store().get_item(i).value());
  EXPECT_FALSE(store().get_item(deleted).value());
  EXPECT_TRUE(store().get_item(kept).value());
  EXPECT_FALSE(store().get_folder(gone).value());
}

// One refused folder must not cost the others: the reconcile still succeeds, the refusal goes to
// the log, and the items of the refused folder stay unknown until a later listing works.
TEST_F(ConvergenceTest, AFolderTheServerRefusesToListIsSkippedAndTheFeedGoesOn) {
  const auto open = quilo().add_folder("Open", std::nullopt);
  const auto refused = quilo().add_folder("Refused", std::nullopt);
  const auto listed = quilo().add_item("listed.txt", open, Content::bytes("l"));
  const auto hidden = quilo().add_item("hidden.txt", refused, Content::bytes("h"));
  // The refusal is tied to one folder's item listing by its path and repeats until clear_faults,
  // so the listing of Open is answered as usual.
  quilo().inject(Fault{.method = "GET",
                       .path_prefix = "/api/v2/files/folders/" + refused + "/items",
                       .times = -1,
                       .status = 403,
                       .body = R"({"message":"This action is unauthorized."})"});

  // Success despite the 403 is the point here: the refusal counts as a skipped folder, not as a
  // failed reconcile.
  ASSERT_TRUE(worker().initial_reconcile());
  EXPECT_TRUE(engine().status().running);
  EXPECT_TRUE(store().get_item(listed).value());
  EXPECT_FALSE(store().get_item(hidden).value());
  EXPECT_NE(log().find("warning folder listing refused, skipped until the next reconcile folder=" +
                       refused),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("This action is unauthorized."), std::string::npos) << log();

  // The feed is read again, and its changes are applied.
  const auto later = quilo().add_item("later.txt", open, Content::bytes("n"));
  // This drain runs what the reconcile queued, before catch_up brings in later.txt through the
  // feed alone.
  worker().drain_jobs();
  catch_up();
  EXPECT_EQ(read_file(root_ / "Open" / "later.txt"), "n");
  EXPECT_EQ(stored_item(later).local_path, (root_ / "Open" / "later.txt").string());

  // The next reconcile lists the folder again.
  quilo().clear_faults();
  // No change event names hidden.txt after the fault is lifted, so only a new listing of the
  // folder can find it.
  ASSERT_TRUE(worker().initial_reconcile());
  worker().drain_jobs();
  EXPECT_EQ(read_file(root_ / "Refused" / "hidden.txt"), "h");
}

// Work is mapped to a directory beside the sync root, and folders created or renamed below it have
// to resolve against that mapping, for new items and for those already downloaded.
TEST_F(ConvergenceTest, FoldersCreatedOrRenamedOnTheServerHoldTheirItemsInPlace) {
  const auto work = quilo().add_folder("Work", std::nullopt);
  const auto old = quilo().add_folder("Old", work);
  const auto kept = quilo().add_item("kept.txt", old, Content::bytes("k"));
  const fs::path work_root = folder_ / "Arbeit";
  EngineMapping mapping;
  mapping.id = "work";
  mapping.folder_id = work;
  mapping.local_path = work_root;
  // The mapping must be set before the first reconcile, so that the paths stored for Work and its
  // subfolders start at work_root and not at the sync root.
  engine().update_settings([&](EngineSettings& s) { s.mappings = {mapping}; });
  ASSERT_TRUE(worker().initial_reconcile());
  worker().drain_jobs();
  ASSERT_EQ(read_file(work_root / "Old" / "kept.txt"), "k");

  const auto fresh = quilo().add_folder("Fresh", work);
  const auto born = quilo().add_item("born.txt", fresh, Content::bytes("b"));
  // The rename comes before added.txt is created in the same folder, so that item has to land in
  // Renamed although the local directory is still called Old when the feed is read.
  quilo().rename_folder(old, "Renamed");
  const auto added = quilo().add_item("added.txt", old, Content::bytes("a"));
  catch_up();

  EXPECT_EQ(read_file(work_root / "Fresh" / "born.txt"), "b");
  EXPECT_EQ(read_file(work_root / "Renamed" / "kept.txt"), "k");
  EXPECT_EQ(read_file(work_root / "Renamed" / "added.txt"), "a");
  // The directory was renamed rather than created a second time; otherwise Old would remain beside
  // Renamed.
  EXPECT_FALSE(fs::exists(work_root / "Old"));
  // Everything belongs to the mapping, so a single entry here would mean that some path was built
  // from the default root.
  EXPECT_TRUE(fs::is_empty(root_));
  EXPECT_EQ(stored_item(born).local_path, (work_root / "Fresh" / "born.txt").string());
  EXPECT_EQ(stored_item(kept).local_path, (work_root / "Renamed" / "kept.txt").string());
  EXPECT_EQ(stored_item(added).local_path, (work_root / "Renamed" / "added.txt").string());
  EXPECT_EQ(failed_or_pending_jobs(), std::vector<std::string>{});
}

TEST_F(ConvergenceTest, AnItemCreatedWhileTheEngineWasStoppedIsDownloadedOnce) {
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  ASSERT_TRUE(worker().initial_reconcile());
  worker().drain_jobs();

  // Stopped: the item appears. The restart's reconcile queues it, and the
  // kept cursor's feed names it again.
  const auto born = quilo().add_item("born.txt", docs, Content::bytes("b"));
  // Clearing the record makes the count at the end cover the restart only.
  quilo().clear_requests();
  ASSERT_TRUE(worker().initial_reconcile());
  // There is no drain between the reconcile and this call: the job from the reconcile is still
  // waiting when the poll names the item again, which is the moment a duplicate could arise.
  catch_up();
  EXPECT_EQ(read_file(root_ / "Docs" / "born.txt"), "b");
  EXPECT_EQ(requests_to("/api/v2/files/items/" + born + "/download").size(), 1u);
}

TEST_F(ConvergenceTest, ThePollCursorNeverMovesBackwards) {
  ASSERT_TRUE(worker().initial_reconcile());
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  quilo().add_folder("More", docs);
  catch_up();
  const std::int64_t cursor = store().get_cursor().value();
  // The page injected below claims cursor 1, so the stored one must already be beyond it for the
  // test to say anything.
  ASSERT_GT(cursor, 1);

  // A well-formed page that lies in the past: one old event with id 1, next_cursor 1 and no
  // further pages.
  const nlohmann::json page = {{"data",
                                {{{"id", 1},
                                  {"type", "folder_created"},
                                  {"item_ulid", nullptr},
                                  {"folder_ulid", docs},
                                  {"actor", {{"id", 2}, {"name", "Remote Editor"}}},
                                  {"payload", nlohmann::json::object()},
                                  {"occurred_at", "2026-01-01T00:00:00Z"}}}},
                               {"next_cursor", 1},
                               {"has_more", false}};
  quilo().inject(Fault{.method = "GET",
                       .path_prefix = "/api/v2/sync/changes",
                       .status = 200,
                       .body = page.dump(),
                       .headers = {{"content-type", "application/json"}}});
  // The stale page is not an error: the poll succeeds and leaves the cursor alone, both in the
  // store and in the status.
  ASSERT_TRUE(worker().poll_changes());
  EXPECT_EQ(store().get_cursor().value(), cursor);
  EXPECT_EQ(engine().status().cursor, cursor);
}

TEST_F(ConvergenceTest, ItemPagingStopsAtAPageThatBringsNothingNew) {
  const auto big = quilo().add_folder("Big", std::nullopt);
  const auto only = quilo().add_item("only.txt", big, Content::bytes("o"));
  // This reconcile sees honest listings and runs before the fault is set, so folder and item are
  // known already when the endless pages begin.
  ASSERT_TRUE(worker().initial_reconcile());
  // Every page names the same item and promises ever more pages.
  const nlohmann::json page = {
      {"data",
       {{{"ulid", only},
         {"name", "only.txt"},
         {"size_bytes", 1},
         {"folder_ulid", big},
         {"version_number", 1}}}},
      {"meta", {{"current_page", 1}, {"last_page", 1000000}, {"per_page", 100}, {"total", 1}}}};
  quilo().clear_requests();
  quilo().inject(Fault{.method = "GET",
                       .path_prefix = "/api/v2/files/folders/" + big + "/items",
                       .times = -1,
                       .status = 200,
                       .body = page.dump(),
                       .headers = {{"content-type", "application/json"}}});
  // Trusting last_page would mean a million requests, so the paging needs a stop of its own.
  ASSERT_TRUE(worker().initial_reconcile());
  // The first page brings the item, the second repeats it, and that ends the paging.
  EXPECT_EQ(requests_to("/api/v2/files/folders/" + big + "/items").size(), 2u);
}

// Used as it stands, "a/b" would become directory b inside a. The slash turns into an underscore,
// giving the single directory a_b directly below the root.
TEST_F(ConvergenceTest, AFolderNameHoldingASlashIsOneDirectory) {
  const auto slash = quilo().add_folder("a/b", std::nullopt);
  const auto item = quilo().add_item("x.txt", slash, Content::bytes("x"));
  ASSERT_TRUE(worker().initial_reconcile());
  worker().drain_jobs();
  EXPECT_EQ(local_files(), (std::map<std::string, std::string>{{"a_b/x.txt", "x"}}));
  EXPECT_EQ(stored_item(item).local_path, (root_ / "a_b" / "x.txt").string());
}

}  // namespace
}  // namespace zavo_sync::engine::testing
