// Local data the server's word must not destroy, and downloads that must end
// or stay bounded: a local edit or a file the engine never synced is kept
// beside the server's content (as a conflict) when a download would replace
// it or a server deletion would remove it; a download that failed for good is
// fetched again by the next reconcile; an overlong body, a name the disk
// cannot hold, an item gone from the server and an item named like the
// engine's own partial files are each handled without harm.
#include "engine_fixture.hpp"
#include "zavo_core/naming.hpp"
#include "zavo_fs/resume.hpp"

namespace zavo_sync::engine::testing {
namespace {

using namespace std::chrono_literals;

class LocalDataTest : public EngineTest {
 protected:
  std::vector<zavo_testing::Request> downloads_of(const std::string& ulid) {
    return requests_to("/api/v2/files/items/" + ulid + "/download");
  }

  // Every name in `folder`, hidden ones included.
  static std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.insert(entry.path().filename().string());
    return names;
  }

  std::vector<zavo_state::store::ConflictRecord> conflicts() {
    return store().list_open_conflicts().value();
  }

  // Runs the download job, which must succeed.
  void download(const std::string& ulid) {
    const auto result = worker().do_download(ulid);
    ASSERT_TRUE(result) << result.error().text();
  }

  static std::string marked(const std::string& name, const std::string& ulid) {
    return zavo_core::naming::clash_marked_name(name, ulid);
  }
};

// A new server version, or a new server item of the same name, once renamed
// the finished download over whatever file stood at its place.
TEST_F(LocalDataTest, ADownloadKeepsALocalFileThatDiffersFromTheLastSyncedVersion) {
  struct Case {
    std::string label;
    bool synced_first;  // the engine downloaded the item before the local write
    std::string local;  // what the file holds when the new content arrives
    bool kept;
  };
  const Case cases[] = {
      {"unsent edit of a synced file", true, "my edit", true},
      {"synced file left as it was", true, "server v1", false},
      {"untracked file where a new item lands", false, "my own notes", true},
      {"untracked file with the new content", false, "server v2", false},
  };
  std::int64_t expected_conflicts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "f" + std::to_string(&c - cases) + ".txt";
    const fs::path target = root_ / name;
    std::string ulid;
    if (c.synced_first) {
      ulid = quilo().add_item(name, std::nullopt, Content::bytes("server v1"));
      download(ulid);
      write_file(target, c.local);
      quilo().add_version(ulid, Content::bytes("server v2"));
    } else {
      write_file(target, c.local);
      ulid = quilo().add_item(name, std::nullopt, Content::bytes("server v2"));
    }

    download(ulid);
    EXPECT_EQ(read_file(target), "server v2");
    const fs::path kept = root_ / marked(name, ulid);
    EXPECT_EQ(fs::exists(kept), c.kept);
    if (!c.kept) continue;
    EXPECT_EQ(read_file(kept), c.local);
    ++expected_conflicts;
    const auto recorded = conflicts().at(0);
    EXPECT_EQ(recorded.item_ulid, ulid);
    EXPECT_EQ(recorded.name, marked(name, ulid));
    EXPECT_EQ(recorded.local_path, kept.string());
  }
  EXPECT_EQ(static_cast<std::int64_t>(conflicts().size()), expected_conflicts);
  EXPECT_EQ(engine().status().open_conflicts, expected_conflicts);

  // A second edit of the same item is kept too, beside the first copy.
  const auto again = quilo().add_item("again.txt", std::nullopt, Content::bytes("v1"));
  download(again);
  for (const std::string edit : {"edit one", "edit two"}) {
    write_file(root_ / "again.txt", edit);
    quilo().add_version(again, Content::bytes("v-" + edit));
    download(again);
  }
  EXPECT_EQ(read_file(root_ / marked("again.txt", again)), "edit one");
  EXPECT_EQ(read_file(root_ / marked("again.txt", again + "-2")), "edit two");
  EXPECT_EQ(read_file(root_ / "again.txt"), "v-edit two");
}

// A server deletion, and the eviction pass, once removed local edits with
// the item, and a folder standing at an item's path.
TEST_F(LocalDataTest, ServerDeletionsKeepLocalEditsAndNeverRemoveAFolder) {
  const auto edited = quilo().add_item("edited.txt", std::nullopt, Content::bytes("synced"));
  const auto unchanged = quilo().add_item("unchanged.txt", std::nullopt, Content::bytes("synced"));
  const auto evicted = quilo().add_item("evicted.txt", std::nullopt, Content::bytes("synced"));
  for (const auto& ulid : {edited, unchanged, evicted}) download(ulid);
  write_file(root_ / "edited.txt", "unsent edit");
  write_file(root_ / "evicted.txt", "unsent edit too");
  fs::create_directories(root_ / "folder-at-path");
  ASSERT_TRUE(
      store().upsert_item(item_row("01FOLDERATPATH", "folder-at-path", root_ / "folder-at-path")));

  for (const auto& ulid : {edited, unchanged}) {
    quilo().delete_item(ulid);
    ASSERT_TRUE(worker().apply_delete(ulid));
  }
  ASSERT_TRUE(worker().apply_delete("01FOLDERATPATH"));
  quilo().delete_item(evicted);
  ASSERT_EQ(worker().evict_stale_items_via_batch(), std::size_t{1});

  EXPECT_EQ(names_in(root_),
            (std::set<std::string>{marked("edited.txt", edited), marked("evicted.txt", evicted),
                                   "folder-at-path"}));
  EXPECT_EQ(read_file(root_ / marked("edited.txt", edited)), "unsent edit");
  EXPECT_EQ(read_file(root_ / marked("evicted.txt", evicted)), "unsent edit too");
  EXPECT_TRUE(store().list_items().value().empty());
  std::set<std::string> conflict_paths;
  for (const auto& conflict : conflicts()) conflict_paths.insert(conflict.local_path);
  EXPECT_EQ(conflict_paths,
            (std::set<std::string>{(root_ / marked("edited.txt", edited)).string(),
                                   (root_ / marked("evicted.txt", evicted)).string()}));
  EXPECT_EQ(engine().status().open_conflicts, 2);
}

// The reconcile and the move job once wrote the server's new version into
// the row whether or not the file arrived: a download that failed for good
// (and left its empty partial behind) was never fetched again.
TEST_F(LocalDataTest, ADownloadThatFailedForGoodIsFetchedAgainByTheNextReconcile) {
  engine().update_settings([](EngineSettings& settings) { settings.mirror_contents = true; });
  const auto start = quilo().add_folder("Start", std::nullopt);
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  const auto moved = quilo().add_item("moved.txt", start, Content::bytes("v1"));
  ASSERT_TRUE(worker().initial_reconcile());
  worker().drain_jobs();
  ASSERT_EQ(read_file(root_ / "Start" / "moved.txt"), "v1");

  const auto fresh = quilo().add_item("fresh.txt", docs, Content::bytes("new item"));
  quilo().move_item(moved, docs);
  quilo().add_version(moved, Content::bytes("v2"));
  // Every download fails, the disk being full for days.
  for (const auto& ulid : {fresh, moved}) {
    quilo().inject(Fault{.method = "GET",
                         .path_prefix = "/api/v2/files/items/" + ulid + "/download",
                         .times = -1,
                         .status = 507});
  }
  const std::int64_t jobs_before = store().recent_jobs(1).value().at(0).id;
  ASSERT_TRUE(worker().initial_reconcile());
  ASSERT_TRUE(engine().enqueue(JobKind::ApplyMove{moved}));
  for (int round = 0; round < 14; ++round) {
    worker().drain_jobs();
    clock_.advance(std::chrono::hours(48));
  }
  const auto jobs = store().recent_jobs(100).value();
  for (const auto& job : jobs) {
    if (job.id > jobs_before && job.kind == "download") {
      EXPECT_EQ(job.state, "failed") << job.payload;
    }
  }
  EXPECT_EQ(names_in(root_ / "Docs"), (std::set<std::string>{"moved.txt"}));  // no partials

  quilo().clear_faults();
  ASSERT_TRUE(worker().initial_reconcile());
  worker().drain_jobs();
  EXPECT_EQ(read_file(root_ / "Docs" / "fresh.txt"), "new item");
  EXPECT_EQ(read_file(root_ / "Docs" / "moved.txt"), "v2");
  EXPECT_EQ(stored_item(moved).version_number, quilo().item(moved)->current().number);
}

// A body longer than the declared size was written to disk without bound.
TEST_F(LocalDataTest, ABodyLongerThanDeclaredFailsAtOnceAndLeavesNoPartial) {
  const auto item = quilo().add_item("fuenf.txt", std::nullopt, Content::bytes("12345"));
  quilo().inject(Fault{.method = "GET",
                       .path_prefix = "/api/v2/files/items/" + item + "/download",
                       .status = 200,
                       .body = std::string(4 << 20, 'x')});
  const auto result = worker().do_download(item);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("download size mismatch: got "))
      << result.error().text();
  EXPECT_TRUE(result.error().text().ends_with(" bytes, expected 5")) << result.error().text();
  EXPECT_LE(engine().status().bytes_transferred, 5);
  EXPECT_TRUE(names_in(root_).empty());
}

// A server item named like a sibling's partial file was removed by the
// sibling's download, and that removal went to the server as a deletion.
TEST_F(LocalDataTest, AnItemNamedLikeAPartialIsPlacedUnderAMarkedNameAndSurvives) {
  const auto sibling = quilo().add_item("sibling.txt", std::nullopt, Content::bytes("sibling"));
  const std::string look_alike = ".zavo.part." + sibling + ".v0";
  const auto item = quilo().add_item(look_alike, std::nullopt, Content::bytes("mine"));
  download(item);
  download(sibling);

  const fs::path placed = root_ / marked(look_alike, item);
  EXPECT_EQ(names_in(root_), (std::set<std::string>{"sibling.txt", placed.filename().string()}));
  EXPECT_EQ(read_file(placed), "mine");
  EXPECT_EQ(stored_item(item).local_path, placed.string());
  EXPECT_EQ(stored_item(item).name, look_alike);
}

// The engine's own renames and removals, and its partial downloads,
// reported back as local changes, once renamed, uploaded or deleted items on
// the server.
TEST_F(LocalDataTest, TheEnginesOwnRenamesAndRemovalsNeverReachTheServer) {
  const auto renamed = quilo().add_item("alt.txt", std::nullopt, Content::bytes("r"));
  const auto edited = quilo().add_item("edit.txt", std::nullopt, Content::bytes("e1"));
  const auto deleted = quilo().add_item("weg.txt", std::nullopt, Content::bytes("d"));
  for (const auto& ulid : {renamed, edited, deleted}) download(ulid);

  quilo().rename_item(renamed, "neu.txt");
  ASSERT_TRUE(worker().apply_move(renamed));
  write_file(root_ / "edit.txt", "local edit");
  quilo().add_version(edited, Content::bytes("e2"));
  download(edited);  // keeps the edit aside
  quilo().delete_item(deleted);
  ASSERT_TRUE(worker().apply_delete(deleted));
  ASSERT_FALSE(fs::exists(root_ / "weg.txt"));
  quilo().clear_requests();

  worker().on_fs_event(LocalChange::Renamed{root_ / "alt.txt", root_ / "neu.txt"});
  worker().on_fs_event(
      LocalChange::Renamed{root_ / "edit.txt", root_ / marked("edit.txt", edited)});
  worker().on_fs_event(LocalChange::Removed{root_ / "edit.txt"});
  worker().on_fs_event(LocalChange::Removed{root_ / "alt.txt"});
  worker().on_fs_event(LocalChange::Removed{root_ / "weg.txt"});
  // A partial download appearing, and the rename that finishes one.
  const fs::path partial = zavo_fs::resume::partial_path(root_ / "edit.txt", edited, 9);
  write_file(partial, "part");
  worker().on_fs_event(LocalChange::Created{partial});
  worker().on_fs_event(LocalChange::Renamed{partial, root_ / "edit.txt"});

  EXPECT_TRUE(quilo().requests().empty());
  EXPECT_EQ(quilo().item(edited)->name, "edit.txt");
  const auto jobs = store().recent_jobs(100).value();
  for (const auto& job : jobs) EXPECT_NE(job.kind, "upload");
  EXPECT_TRUE(engine().safety().snapshot(clock_).pending_deletes == 0u);
}

// Smaller faults of the download job: a file that already holds the version
// was fetched again, an item gone from the server failed ten times over four
// days, and a name the disk cannot hold left a full-size partial behind.
TEST_F(LocalDataTest, DownloadsThatNeedNoBytesOrCannotLandEndBeforeAnyRequest) {
  const auto current = quilo().add_item("aktuell.txt", std::nullopt, Content::bytes("same"));
  download(current);
  download(current);
  EXPECT_EQ(downloads_of(current).size(), 1u);

  const auto gone = quilo().add_item("weg.txt", std::nullopt, Content::bytes("gone"));
  quilo().delete_item(gone);
  const auto job = engine().enqueue(JobKind::Download{gone}).value();
  worker().drain_jobs();
  const auto row = store().recent_jobs(1).value().at(0);
  ASSERT_EQ(row.id, job);
  EXPECT_EQ(row.state, "done");
  EXPECT_EQ(row.attempts, 0);

  const std::string long_name = std::string(296, 'n') + ".txt";
  const auto too_long = quilo().add_item(long_name, std::nullopt, Content::generated(20'000, 4));
  const auto refused = worker().do_download(too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Dateiname ist zu lang (300 Bytes, maximal 255)");
  EXPECT_TRUE(downloads_of(too_long).empty());
  EXPECT_EQ(names_in(root_), (std::set<std::string>{"aktuell.txt"}));
}

}  // namespace
}  // namespace zavo_sync::engine::testing
