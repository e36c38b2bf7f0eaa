#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace zavo_sync::engine::testing {
namespace {

class ReconcileTest : public EngineTest {
 protected:
  EngineMapping mapping(std::string id, std::optional<std::string> folder, fs::path local,
                        bool subfolders = true) {
    EngineMapping m;
    m.id = std::move(id);
    m.folder_id = std::move(folder);
    m.local_path = std::move(local);
    m.include_subfolders = subfolders;
    return m;
  }

  void set_mappings(std::vector<EngineMapping> mappings) {
    engine().update_settings([&](EngineSettings& s) { s.mappings = std::move(mappings); });
  }

  std::optional<std::string> folder_path(const std::string& ulid) {
    auto row = store().get_folder(ulid).value();
    if (!row) return std::nullopt;
    return row->local_path;
  }

  std::set<std::string> directories_below(const fs::path& top) {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      if (entry.is_directory()) found.insert(fs::relative(entry.path(), folder_.path()).string());
    }
    return found;
  }
};

TEST_F(ReconcileTest, MappingsAndExclusionsDecideFoldersOnDiskRowsAndCursor) {
  // Server tree:  Work/{Reports/{2024}, Private}   Photos/{Trip}   Music
  const auto work = quilo().add_folder("Work", std::nullopt);
  const auto reports = quilo().add_folder("Reports", work);
  const auto year = quilo().add_folder("2024", reports);
  const auto secret = quilo().add_folder("Private", work);
  const auto photos = quilo().add_folder("Photos", std::nullopt);
  const auto trip = quilo().add_folder("Trip", photos);
  const auto music = quilo().add_folder("Music", std::nullopt);
  const auto report = quilo().add_item("q1.pdf", year, Content::bytes("pdf"));
  const auto hidden = quilo().add_item("pw.txt", secret, Content::bytes("pw"));
  const auto photo = quilo().add_item("a:b.jpg", photos, Content::bytes("jpg"));
  const auto song = quilo().add_item("song.mp3", music, Content::bytes("mp3"));

  const fs::path work_root = folder_ / "Arbeit";
  auto work_mapping = mapping("work", work, work_root);
  work_mapping.excluded_folder_ids = {secret};
  auto disabled = mapping("off", trip, folder_ / "Off");
  disabled.enabled = false;
  disabled.excluded_folder_ids = {photos};  // a disabled mapping excludes nothing
  set_mappings({work_mapping, disabled});

  ASSERT_TRUE(worker().initial_reconcile());

  // Work maps to its own root with its subtree; Photos and Music have no
  // mapping, so they get directories in the sync root but no subfolders.
  EXPECT_EQ(
      directories_below(folder_.path()),
      (std::set<std::string>{"Arbeit", "Arbeit/Reports", "Arbeit/Reports/2024", "Quilo Ruzorur",
                             "Quilo Ruzorur/Photos", "Quilo Ruzorur/Music"}));
  EXPECT_EQ(folder_path(work), work_root.string());
  EXPECT_EQ(folder_path(year), (work_root / "Reports" / "2024").string());
  EXPECT_EQ(folder_path(photos), (root_ / "Photos").string());
  EXPECT_EQ(stored_item(report).local_path, (work_root / "Reports" / "2024" / "q1.pdf").string());
  EXPECT_EQ(stored_item(photo).local_path, (root_ / "Photos" / "a_b.jpg").string());
  EXPECT_EQ(stored_item(song).local_path, (root_ / "Music" / "song.mp3").string());
  EXPECT_FALSE(store().get_item(hidden).value());
  // The closing folder refresh knows every folder, with no path for those
  // the walk did not visit.
  EXPECT_EQ(folder_path(secret), "");
  EXPECT_EQ(folder_path(trip), "");

  EXPECT_EQ(store().get_cursor().value(), quilo().cursor());
  const auto status = engine().status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.cursor, quilo().cursor());
  EXPECT_EQ(status.items_synced, 3);
  // Without content mirroring nothing is queued.
  EXPECT_TRUE(store().recent_jobs(10).value().empty());
}

TEST_F(ReconcileTest, NoMappingWalksTheWholeTreeAndQueuesOnlyChangedItemsWhenMirroring) {
  const auto top = quilo().add_folder("Top", std::nullopt);
  const auto sub = quilo().add_folder("Sub", top);
  const auto same = quilo().add_item("same.txt", sub, Content::bytes("1"));
  const auto newer = quilo().add_item("newer.txt", sub, Content::bytes("1"));
  ASSERT_TRUE(worker().initial_reconcile());
  EXPECT_TRUE(fs::is_directory(root_ / "Top" / "Sub"));
  EXPECT_EQ(stored_item(same).local_path, (root_ / "Top" / "Sub" / "same.txt").string());

  quilo().add_version(newer, Content::bytes("2"));
  engine().update_settings([](EngineSettings& s) { s.mirror_contents = true; });
  ASSERT_TRUE(worker().initial_reconcile());
  const auto jobs = store().recent_jobs(10).value();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].payload, JobKind(JobKind::Download{newer}).to_json());
  // The row's version is the local file's until the download brings the new
  // one. A start while that download is still pending queues no second one;
  // once it has failed for good, the next start queues it again.
  EXPECT_EQ(stored_item(newer).version_number, 1);
  ASSERT_TRUE(worker().initial_reconcile());
  ASSERT_TRUE(worker().initial_reconcile());
  EXPECT_EQ(store().recent_jobs(10).value().size(), 1u);
  for (int failure = 0; failure < 10; ++failure) {
    ASSERT_TRUE(store().fail_job(jobs[0].id, "download: network", 0));
  }
  ASSERT_TRUE(worker().initial_reconcile());
  const auto again = store().recent_jobs(10).value();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].payload, JobKind(JobKind::Download{newer}).to_json());
  EXPECT_EQ(again[0].state, "pending");
}

TEST_F(ReconcileTest, ServerNamesNeverLeadOutOfTheSyncRoot) {
  const auto up = quilo().add_folder("..", std::nullopt);
  const auto inner = quilo().add_folder("escape", up);
  const auto item = quilo().add_item("x.txt", inner, Content::bytes("x"));
  const auto dot_item = quilo().add_item("..", std::nullopt, Content::bytes("y"));
  const auto root_folder = quilo().add_folder("Plain", std::nullopt);
  const auto dots = quilo().add_item("..", root_folder, Content::bytes("z"));
  (void)dot_item;

  ASSERT_TRUE(worker().initial_reconcile());
  EXPECT_FALSE(fs::exists(folder_ / "escape"));
  EXPECT_EQ(folder_path(up), "");
  EXPECT_EQ(folder_path(inner), "");
  EXPECT_EQ(stored_item(item).local_path, "");
  EXPECT_EQ(stored_item(dots).local_path, "");
  EXPECT_EQ(folder_path(root_folder), (root_ / "Plain").string());
}

TEST_F(ReconcileTest, AFailedCursorRequestStopsBeforeTheWalkAndTheNextPollFinishesIt) {
  const auto top = quilo().add_folder("Top", std::nullopt);
  const auto item = quilo().add_item("a.txt", top, Content::bytes("a"));
  quilo().inject(Fault{.method = "GET", .path_prefix = "/api/v2/sync/cursor", .status = 500});
  const auto result = worker().initial_reconcile();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "cursor");
  EXPECT_FALSE(store().get_item(item).value());
  EXPECT_EQ(store().get_cursor().value(), 0);
  EXPECT_FALSE(engine().status().running);

  // The feed is not read before the folders have their local paths.
  ASSERT_TRUE(worker().poll_changes());
  EXPECT_TRUE(requests_to("/api/v2/sync/changes").empty());
  EXPECT_EQ(stored_item(item).local_path, (root_ / "Top" / "a.txt").string());
  EXPECT_EQ(store().get_cursor().value(), quilo().cursor());
  EXPECT_TRUE(engine().status().running);
  ASSERT_TRUE(worker().poll_changes());
  EXPECT_EQ(requests_to("/api/v2/sync/changes").size(), 1u);
}

// A restart: the engine reconciles again over a database and a sync root
// from an earlier run, after the server moved, renamed and deleted items.
TEST_F(ReconcileTest, AStoredCursorIsKeptSoTheFeedCarriesOverChangesMadeMeanwhile) {
  engine().update_settings([](EngineSettings& s) { s.mirror_contents = true; });
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  const auto sub = quilo().add_folder("Sub", docs);
  const auto moved = quilo().add_item("moved.txt", docs, Content::bytes("m"));
  const auto renamed = quilo().add_item("old.txt", docs, Content::bytes("r"));
  const auto deleted = quilo().add_item("gone.txt", sub, Content::bytes("g"));
  ASSERT_TRUE(worker().initial_reconcile());
  worker().drain_jobs();
  const std::int64_t cursor = store().get_cursor().value();
  ASSERT_TRUE(fs::exists(root_ / "Docs" / "moved.txt"));

  quilo().move_item(moved, sub);
  quilo().rename_item(renamed, "new.txt");
  quilo().delete_item(deleted);
  // An unfinished download of the deleted item, which must not stay behind.
  write_file(root_ / "Docs" / "Sub" / (".zavo.part." + deleted + ".v1"), "g");

  ASSERT_TRUE(worker().initial_reconcile());
  EXPECT_EQ(store().get_cursor().value(), cursor);
  // The files have not moved yet, so their rows still say where they are.
  EXPECT_EQ(stored_item(moved).local_path, (root_ / "Docs" / "moved.txt").string());
  EXPECT_EQ(stored_item(renamed).local_path, (root_ / "Docs" / "old.txt").string());
  worker().drain_jobs();
  ASSERT_TRUE(worker().poll_changes());
  worker().drain_jobs();

  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), root_).string());
  }
  EXPECT_EQ(files, (std::set<std::string>{"Docs/Sub/moved.txt", "Docs/new.txt"}));
  EXPECT_EQ(stored_item(moved).local_path, (root_ / "Docs" / "Sub" / "moved.txt").string());
  EXPECT_EQ(stored_item(renamed).local_path, (root_ / "Docs" / "new.txt").string());
  EXPECT_FALSE(store().get_item(deleted).value());
  EXPECT_EQ(store().get_cursor().value(), quilo().cursor());
}

// A start over an unchanged tree rewrites every row with the time of its
// update (a peer reading the shared database sees when the engine last
// confirmed it), and nothing else of an unchanged row moves.
TEST_F(ReconcileTest, EveryListedRowIsRewrittenWithTheTimeOfTheStart) {
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  const auto kept = quilo().add_item("kept.txt", docs, Content::bytes("k"));
  const auto renamed = quilo().add_item("old.txt", docs, Content::bytes("o"));
  ASSERT_TRUE(worker().initial_reconcile());
  auto kept_row = stored_item(kept);

  clock_.advance(std::chrono::hours(1));
  quilo().rename_item(renamed, "new.txt");
  ASSERT_TRUE(worker().initial_reconcile());
  kept_row.updated_at = clock_.now();
  EXPECT_EQ(stored_item(kept), kept_row);
  EXPECT_EQ(stored_item(renamed).name, "new.txt");
  EXPECT_EQ(stored_item(renamed).local_path, (root_ / "Docs" / "new.txt").string());
  EXPECT_EQ(stored_item(renamed).updated_at, clock_.now());
}

// A folder whose listing the server refuses is skipped and the start goes
// on; any other failure of the listing is a passing one, which fails the
// start (so that it is shown and repeated) instead of leaving the folder
// out until the next start.
TEST_F(ReconcileTest, OnlyAFolderListingTheServerRefusesIsSkipped) {
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  const auto item = quilo().add_item("a.txt", docs, Content::bytes("a"));
  struct Case {
    Fault fault;
    bool skipped;
  };
  const std::vector<Case> cases = {
      {Fault{.status = 400, .body = R"({"message":"bad folder"})"}, true},
      {Fault{.status = 403, .body = R"({"message":"no access"})"}, true},
      {Fault{.status = 404}, true},
      {Fault{.status = 410}, true},
      {Fault{.status = 200, .body = "not json"}, true},
      {Fault{.status = 500}, false},
      {Fault{.status = 502}, false},
      {Fault{.status = 503}, false},
      {Fault{.status = 504}, false},
      {Fault{.status = 408}, false},
      {Fault{.status = 429}, false},
      {Fault{.cut_after = 10}, false},
  };
  for (auto [fault, skipped] : cases) {
    SCOPED_TRACE(fault.status ? std::to_string(*fault.status) : "reply cut short");
    ASSERT_TRUE(store().delete_item(item));
    fault.method = "GET";
    fault.path_prefix = "/api/v2/files/folders/" + docs + "/items";
    quilo().inject(fault);
    const auto reconciled = worker().initial_reconcile();
    quilo().clear_faults();
    EXPECT_EQ(reconciled.has_value(), skipped);
    if (!reconciled) {
      EXPECT_EQ(reconciled.error().text(), "list items");
    }
    EXPECT_FALSE(store().get_item(item).value());
  }
}

TEST_F(ReconcileTest, ItemListingsArePagedUntilTheLastPage) {
  const auto big = quilo().add_folder("Big", std::nullopt);
  for (int i = 0; i < 205; ++i) {
    quilo().add_item("f" + std::to_string(i) + ".txt", big, Content::bytes("x"));
  }
  ASSERT_TRUE(worker().initial_reconcile());
  EXPECT_EQ(store().list_items().value().size(), 205u);
  EXPECT_EQ(requests_to("/api/v2/files/folders/" + big + "/items").size(), 3u);
}

}  // namespace
}  // namespace zavo_sync::engine::testing
