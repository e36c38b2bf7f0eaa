// The folder refresh against the fake service's folder tree.
#include <algorithm>

#include "engine_fixture.hpp"

namespace zavo_sync::engine::testing {
namespace {

using zavo_state::store::FolderRecord;

// Sorts by name so that whole-row comparisons and indexing do not hang on the order in which the
// store lists its rows. Two folders of one name would have no fixed order, so the tests that use
// it give their folders distinct names.
std::vector<FolderRecord> sorted_folders(const zavo_state::store::Store& store) {
  auto folders = store.list_folders().value();
  std::sort(folders.begin(), folders.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return folders;
}

// B can only get its path once A has one: its directory is A's path plus its own name. Both
// folders are new to the store, so a single refresh has to work down the tree from the top.
TEST_F(EngineTest, RefreshGivesNewFoldersTheirDirectoriesParentFirst) {
  const auto a = quilo().add_folder("A", std::nullopt);
  const auto b = quilo().add_folder("B", a);
  ASSERT_TRUE(worker().do_refresh_folder(std::nullopt));
  EXPECT_EQ(sorted_folders(store()),
            (std::vector<FolderRecord>{{a, "A", std::nullopt, (root_ / "A").string()},
                                       {b, "B", a, (root_ / "A" / "B").string()}}));
  EXPECT_NE(log().find("debug refreshing folder tree folder_ulid=None"), std::string::npos)
      << log();
  EXPECT_TRUE(fs::is_directory(root_ / "A" / "B"));
}

// Two changes meet in one refresh: A is renamed to A2, and B moves below it. B's new path A2/B
// needs both, so placing B by A's old path would give A/B. The refresh is asked for A alone, yet
// B's row and files must follow too.
TEST_F(EngineTest, RefreshCarriesRenamedAndMovedFoldersWithTheirFilesAndRows) {
  const auto a = quilo().add_folder("A", std::nullopt);
  const auto b = quilo().add_folder("B", std::nullopt);
  const auto x = quilo().add_item("x.txt", b, Content::bytes("x"));
  ASSERT_TRUE(worker().initial_reconcile());
  // The test puts the file on disk itself, so there is local content for the refresh to carry
  // along.
  write_file(root_ / "B" / "x.txt", "x");
  quilo().rename_folder(a, "A2");
  quilo().move_folder(b, a);

  ASSERT_TRUE(worker().do_refresh_folder(a));
  EXPECT_EQ(sorted_folders(store()),
            (std::vector<FolderRecord>{{a, "A2", std::nullopt, (root_ / "A2").string()},
                                       {b, "B", a, (root_ / "A2" / "B").string()}}));
  EXPECT_EQ(read_file(root_ / "A2" / "B" / "x.txt"), "x");
  // The item's row has to move with its file. A row still naming B/x.txt would point at a path
  // where nothing exists any more.
  EXPECT_EQ(stored_item(x).local_path, (root_ / "A2" / "B" / "x.txt").string());
  // With both old directories gone, the folders were moved rather than copied or created afresh
  // beside the old ones.
  EXPECT_FALSE(fs::exists(root_ / "A"));
  EXPECT_FALSE(fs::exists(root_ / "B"));
  // A second refresh changes nothing.
  ASSERT_TRUE(worker().do_refresh_folder(a));
  // "A2" sorts before "B", so index 0 is the renamed folder.
  EXPECT_EQ(sorted_folders(store())[0].local_path, (root_ / "A2").string());
  EXPECT_EQ(read_file(root_ / "A2" / "B" / "x.txt"), "x");
}

TEST_F(EngineTest, RefreshPlacesFoldersByTheMappingsOfTheReconcile) {
  // Work maps to its own root; nothing covers the whole account, so a new
  // top-level folder gets the sync root and its subfolders are not reached.
  const auto work = quilo().add_folder("Work", std::nullopt);
  // The mapped directory has another name than the server's folder, so a path with Arbeit in it
  // can only come from the mapping.
  const fs::path work_root = folder_ / "Arbeit";
  EngineMapping mapping;
  mapping.id = "work";
  mapping.folder_id = work;
  mapping.local_path = work_root;
  // Replaces the whole list, which leaves Work as the only mapping, and does so before the
  // reconcile runs.
  engine().update_settings([&](EngineSettings& s) { s.mappings = {mapping}; });
  ASSERT_TRUE(worker().initial_reconcile());

  // These four are added after the reconcile, so their rows and directories can only come from the
  // refresh.
  const auto reports = quilo().add_folder("Reports", work);
  const auto other = quilo().add_folder("Other", std::nullopt);
  const auto below = quilo().add_folder("Below", other);
  const auto slash = quilo().add_folder("a/b", work);
  // Only Reports is named, but the checks below cover its siblings and the unmapped Other as well:
  // the argument does not narrow the refresh to one folder.
  ASSERT_TRUE(worker().do_refresh_folder(reports));
  EXPECT_EQ(store().get_folder(work).value()->local_path, work_root.string());
  EXPECT_EQ(store().get_folder(reports).value()->local_path, (work_root / "Reports").string());
  EXPECT_EQ(store().get_folder(other).value()->local_path, (root_ / "Other").string());
  // Below still gets a row, with an empty path standing for "no local directory". Its parent Other
  // has a path, so having a placed parent is not enough here.
  EXPECT_EQ(store().get_folder(below).value()->local_path, "");
  // A name holding "/" is one directory, like an item's name.
  EXPECT_EQ(store().get_folder(slash).value()->local_path, (work_root / "a_b").string());
  EXPECT_TRUE(fs::is_directory(work_root / "a_b"));
  // Had the slash been taken as a path separator, Arbeit/a would exist with a directory b inside
  // it.
  EXPECT_FALSE(fs::exists(work_root / "a"));
}

// The server knows only Kept. The rows Old, In and Mine are written straight into the store with
// ulids the server never gave out, so to the refresh they look like folders deleted there. In lies
// inside Old, which makes the removal work through a nested folder too.
TEST_F(EngineTest, RefreshDeletesTheUnchangedFilesOfVanishedFoldersAndKeepsTheRest) {
  const auto kept = quilo().add_folder("Kept", std::nullopt);
  ASSERT_TRUE(store().upsert_folder({kept, "Kept", std::nullopt, (root_ / "Kept").string()}));
  ASSERT_TRUE(store().upsert_folder({"01VANISHED", "Old", std::nullopt, (root_ / "Old").string()}));
  ASSERT_TRUE(
      store().upsert_folder({"01INNER", "In", "01VANISHED", (root_ / "Old" / "In").string()}));
  ASSERT_TRUE(store().upsert_folder({"01MINE", "Mine", std::nullopt, (root_ / "Mine").string()}));
  // Rows of files as last synced: their content is what the row says.
  const auto synced = [](zavo_state::store::ItemRecord row) {
    // The same "x" is written to the files further down, so the row's hash matches the disk and
    // the file counts as unchanged. A different hash would make it a local edit, which is kept
    // aside as a conflict copy instead of being deleted.
    row.sha256 = zavo_testing::quilo::sha256_hex("x");
    return row;
  };
  ASSERT_TRUE(
      store().upsert_item(synced(item_row("01IN_OLD", "x", root_ / "Old" / "x", "01VANISHED"))));
  ASSERT_TRUE(store().upsert_item(
      synced(item_row("01IN_INNER", "y", root_ / "Old" / "In" / "y", "01INNER"))));
  ASSERT_TRUE(store().upsert_item(item_row("01IN_KEPT", "k", root_ / "Kept" / "k", kept)));
  ASSERT_TRUE(store().upsert_item(item_row("01AT_ROOT", "r", root_ / "r")));
  // Mine/own.txt is the one path here without an item row: a file the sync has never heard of.
  for (const auto& path : {root_ / "Old" / "x", root_ / "Old" / "In" / "y", root_ / "Kept" / "k",
                           root_ / "r", root_ / "Mine" / "own.txt"}) {
    fs::create_directories(path.parent_path());
    write_file(path, "x");
  }

  ASSERT_TRUE(worker().do_refresh_folder(std::nullopt));
  EXPECT_EQ(sorted_folders(store()),
            (std::vector<FolderRecord>{{kept, "Kept", std::nullopt, (root_ / "Kept").string()}}));
  // Both item rows go, the one directly in the vanished folder and the one in its subfolder.
  EXPECT_FALSE(store().get_item("01IN_OLD").value());
  EXPECT_FALSE(store().get_item("01IN_INNER").value());
  EXPECT_TRUE(store().get_item("01IN_KEPT").value());
  EXPECT_TRUE(store().get_item("01AT_ROOT").value());
  // The vanished folders' files went and their emptied directories with
  // them; a directory holding a file of the user's own stays.
  EXPECT_FALSE(fs::exists(root_ / "Old"));
  // The folder row of Mine is gone, but its directory stays because of the unknown file in it.
  EXPECT_EQ(read_file(root_ / "Mine" / "own.txt"), "x");
  EXPECT_TRUE(fs::exists(root_ / "Kept" / "k"));
  EXPECT_TRUE(fs::exists(root_ / "r"));
  EXPECT_NE(log().find("debug folder vanished server-side ulid=01VANISHED name=Old"),
            std::string::npos);

  // An empty tree empties the table.
  quilo().delete_folder(kept);
  // The refresh is asked for the very folder that was just deleted, and that must succeed like any
  // other. The item in Kept loses its row with the folder, while the item at the root belongs to
  // no folder and so has none to vanish with.
  ASSERT_TRUE(worker().do_refresh_folder(kept));
  EXPECT_TRUE(store().list_folders().value().empty());
  EXPECT_FALSE(store().get_item("01IN_KEPT").value());
  EXPECT_TRUE(store().get_item("01AT_ROOT").value());
}

// The conflict of a local copy kept aside is committed before the file
// moves: a write that fails (or a crash) after the move never leaves the
// copy unlisted. The next refresh finishes the folder's removal.
TEST_F(EngineTest, AVanishedFoldersKeptCopyIsRecordedBeforeItsFileMoves) {
  ASSERT_TRUE(store().upsert_folder({"01VANISHED", "Old", std::nullopt, (root_ / "Old").string()}));
  auto row = item_row("01EDITED", "e.txt", root_ / "Old" / "e.txt", "01VANISHED");
  // The row's hash is of other content than the file written below, which marks the file as edited
  // since the last sync.
  row.sha256 = zavo_testing::quilo::sha256_hex("as synced");
  ASSERT_TRUE(store().upsert_item(row));
  fs::create_directories(root_ / "Old");
  write_file(root_ / "Old" / "e.txt", "edited here");
  // The trigger makes each delete of an item row fail. The refresh therefore gets as far as moving
  // the file and then breaks off, with the row still in the table.
  run_sql(folder_ / "state.db",
          "CREATE TRIGGER cut BEFORE DELETE ON items BEGIN SELECT RAISE(FAIL, 'disk full'); END;");

  ASSERT_FALSE(worker().do_refresh_folder(std::nullopt));
  // The kept copy stays in its directory and takes the last six characters of the ulid 01EDITED
  // into its name.
  const fs::path kept = root_ / "Old" / "e (EDITED).txt";
  EXPECT_EQ(read_file(kept), "edited here");
  EXPECT_FALSE(fs::exists(root_ / "Old" / "e.txt"));
  auto conflicts = store().list_open_conflicts().value();
  // The refresh reported failure, yet the conflict is listed and already names the path the file
  // was moved to.
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].local_path, kept.string());
  EXPECT_EQ(engine().status().open_conflicts, 1);

  // With the trigger gone, the same refresh can run to its end and remove the row it had to leave
  // behind.
  run_sql(folder_ / "state.db", "DROP TRIGGER cut");
  ASSERT_TRUE(worker().do_refresh_folder(std::nullopt));
  EXPECT_FALSE(store().get_item("01EDITED").value());
  EXPECT_TRUE(store().list_folders().value().empty());
  EXPECT_EQ(read_file(kept), "edited here");
  conflicts = store().list_open_conflicts().value();
  // Still one conflict: the second run meets an item whose file has already been moved and must
  // not record it again or move the copy once more.
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].local_path, kept.string());
}

// Folder A exists on the server, so a refresh that went on after the 503 could have stored it. The
// error has to reach the caller and the table has to stay as it was.
TEST_F(EngineTest, AFailedTreeRequestWritesNothing) {
  quilo().add_folder("A", std::nullopt);
  quilo().inject(Fault{.method = "GET", .path_prefix = "/api/v2/files/folders", .status = 503});
  const auto failed = worker().do_refresh_folder(std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "folder tree");
  EXPECT_TRUE(store().list_folders().value().empty());
}

}  // namespace
}  // namespace zavo_sync::engine::testing
