// Local change events handled by the engine, against the fake service, a
// real database and a real sync root.
#include <nlohmann/json.hpp>

#include "engine_fixture.hpp"

namespace zavo_sync::engine::testing {
namespace {

using zavo_state::store::FolderRecord;
using zavo_state::store::JobRecord;

// Sets up one folder, "Docs", known alike to the service, the disk and the store. Events are
// handed straight to the worker and the job queue is not drained, so whatever an event queued can
// still be read afterwards.
class LocalChangeTest : public EngineTest {
 protected:
  LocalChangeTest() {
    docs_ulid_ = quilo().add_folder("Docs", std::nullopt);
    docs_ = root_ / "Docs";
    fs::create_directories(docs_);
    // This row links the directory to its ULID. The root has no such row, so files lying directly
    // in it have no known folder. EXPECT is used because a constructor cannot contain a fatal
    // ASSERT.
    EXPECT_TRUE(store().upsert_folder(FolderRecord{docs_ulid_, "Docs", std::nullopt, docs_}));
  }

  // The queued jobs, oldest first, as payload texts.
  std::vector<std::string> queued_payloads() {
    std::vector<std::string> payloads;
    // The store returns the newest job first, so the list is walked backwards to give the order in
    // which the events queued them.
    auto jobs = store().recent_jobs(100).value();
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) payloads.push_back(it->payload);
    return payloads;
  }

  static std::string upload_payload(const fs::path& path, std::optional<std::string> target,
                                    std::optional<std::string> folder) {
    // Goes through the job's own writer, so expected and stored payloads agree in key order and in
    // writing absent fields as null.
    return JobKind(JobKind::Upload{path.string(), std::move(target), std::move(folder)}).to_json();
  }

  std::string docs_ulid_;
  fs::path docs_;
};

TEST_F(LocalChangeTest, CreatedAndModifiedRegularFilesQueueUploadsWithTheirItemAndFolder) {
  // Three situations: a file with an item row, a file without one in a known folder, and a file at
  // the root, where no folder is known.
  write_file(docs_ / "known.txt", "v2");
  write_file(docs_ / "new.txt", "new");
  write_file(root_ / "top.txt", "top");
  ASSERT_TRUE(
      store().upsert_item(item_row("01KNOWN", "known.txt", docs_ / "known.txt", docs_ulid_)));

  worker().on_fs_event(LocalChange::Created{docs_});                  // a directory
  worker().on_fs_event(LocalChange::Created{docs_ / "missing.txt"});  // already gone
  worker().on_fs_event(LocalChange::Modified{docs_ / "known.txt"});
  worker().on_fs_event(LocalChange::Created{docs_ / "new.txt"});
  worker().on_fs_event(LocalChange::Created{root_ / "top.txt"});

  // Five events give three jobs. The item is found by the file's path and the folder by its parent
  // directory; what is not found stays null, as both do for top.txt.
  EXPECT_EQ(queued_payloads(), (std::vector<std::string>{
                                   upload_payload(docs_ / "known.txt", "01KNOWN", docs_ulid_),
                                   upload_payload(docs_ / "new.txt", std::nullopt, docs_ulid_),
                                   upload_payload(root_ / "top.txt", std::nullopt, std::nullopt)}));
}

TEST_F(LocalChangeTest, RemovedFilesAreHeldByTheSafetyAndFoldersAreIgnored) {
  ASSERT_TRUE(store().upsert_item(item_row("01A", "a.txt", docs_ / "a.txt", docs_ulid_)));
  worker().on_fs_event(LocalChange::Removed{docs_ / "a.txt"});
  worker().on_fs_event(LocalChange::Removed{docs_ / "a.txt"});
  worker().on_fs_event(LocalChange::Removed{docs_});
  worker().on_fs_event(LocalChange::Removed{docs_ / "unknown.txt"});
  // Four events leave one pending deletion: the repeated removal of a.txt counts once, and neither
  // the folder nor the unknown file adds to it.
  EXPECT_EQ(engine().safety().snapshot(clock_).pending_deletes, 1u);
  // The deletion is merely held at this point, so nothing has been sent and no job stands for it.
  EXPECT_TRUE(quilo().requests().empty());
  EXPECT_TRUE(queued_payloads().empty());
}

TEST_F(LocalChangeTest, AFileRenamedInItsFolderIsRenamedOnTheServerAndInTheStore) {
  const std::string ulid = quilo().add_item("a.txt", docs_ulid_, Content::bytes("a"));
  ASSERT_TRUE(store().upsert_item(item_row(ulid, "a.txt", docs_ / "a.txt", docs_ulid_)));
  // The item is found through the old path in its row. No file is written for this test, so the
  // two paths in the event are all there is to go by.
  worker().on_fs_event(LocalChange::Renamed{docs_ / "a.txt", docs_ / "b.txt"});

  EXPECT_EQ(quilo().item(ulid)->name, "b.txt");
  EXPECT_EQ(quilo().item(ulid)->folder_ulid, docs_ulid_);
  const auto row = stored_item(ulid);
  EXPECT_EQ(row.local_path, (docs_ / "b.txt").string());
  EXPECT_EQ(row.name, "b.txt");
  EXPECT_EQ(row.folder_ulid, docs_ulid_);
}

TEST_F(LocalChangeTest, AFileMovedWhereNoFolderIsKnownSendsOnlyItsName) {
  const std::string ulid = quilo().add_item("a.txt", docs_ulid_, Content::bytes("a"));
  ASSERT_TRUE(store().upsert_item(item_row(ulid, "a.txt", docs_ / "a.txt", docs_ulid_)));
  worker().on_fs_event(LocalChange::Renamed{docs_ / "a.txt", root_ / "c.txt"});

  const auto patches = requests_to("/api/v2/files/items/" + ulid);
  ASSERT_EQ(patches.size(), 1u);
  const auto body = nlohmann::json::parse(patches[0].body);
  // The whole body is compared, so a folder key would fail the test even with null as its value.
  EXPECT_EQ(body, (nlohmann::json{{"name", "c.txt"}}));
  EXPECT_EQ(quilo().item(ulid)->folder_ulid, docs_ulid_);  // never moved to the top
  const auto row = stored_item(ulid);
  EXPECT_EQ(row.local_path, (root_ / "c.txt").string());
  // The row follows the file's local place, where no folder is known, while the server still has
  // the item in Docs; the two differ on purpose.
  EXPECT_EQ(row.folder_ulid, std::nullopt);
}

TEST_F(LocalChangeTest, AFailedRenameQueuesAnUploadOfTheNewPath) {
  const std::string ulid = quilo().add_item("a.txt", docs_ulid_, Content::bytes("a"));
  ASSERT_TRUE(store().upsert_item(item_row(ulid, "a.txt", docs_ / "a.txt", docs_ulid_)));
  // No path or count is given, so the fault meets the next PATCH, whichever item it is for, and is
  // then used up.
  quilo().inject(Fault{.method = "PATCH", .status = 500});
  worker().on_fs_event(LocalChange::Renamed{docs_ / "a.txt", docs_ / "b.txt"});
  // The upload names no target item: the row still holds the old path, so nothing is known at the
  // new one.
  EXPECT_EQ(queued_payloads(),
            (std::vector<std::string>{upload_payload(docs_ / "b.txt", std::nullopt, docs_ulid_)}));
  EXPECT_EQ(stored_item(ulid).local_path, (docs_ / "a.txt").string());
  EXPECT_NE(log().find("rename PATCH failed; queuing upload of the new path"), std::string::npos);
}

TEST_F(LocalChangeTest, AFolderRenameRewritesEveryPathBelowItAndAFailureChangesNothing) {
  const std::string ulid = quilo().add_item("a.txt", docs_ulid_, Content::bytes("a"));
  ASSERT_TRUE(store().upsert_item(item_row(ulid, "a.txt", docs_ / "a.txt", docs_ulid_)));

  // Fails one PATCH, which lets the same event be sent twice: first refused, then accepted.
  quilo().inject(Fault{.method = "PATCH", .status = 500});
  worker().on_fs_event(LocalChange::Renamed{docs_, root_ / "Papers"});
  EXPECT_EQ(stored_item(ulid).local_path, (docs_ / "a.txt").string());
  EXPECT_NE(log().find("folder rename PATCH failed; next reconcile restores the tree"),
            std::string::npos);

  // This can succeed because the failed attempt left the folder's row at its old path, by which
  // the event finds the folder.
  worker().on_fs_event(LocalChange::Renamed{docs_, root_ / "Papers"});
  EXPECT_EQ(quilo().folder(docs_ulid_)->name, "Papers");
  // The item had no event of its own; its path changed from Docs/a.txt to Papers/a.txt along with
  // the folder's.
  EXPECT_EQ(stored_item(ulid).local_path, (root_ / "Papers" / "a.txt").string());
  const auto folder = store().get_folder(docs_ulid_).value();
  EXPECT_EQ(folder->local_path, (root_ / "Papers").string());
  EXPECT_EQ(folder->name, "Docs");  // the row's name waits for the next refresh
}

TEST_F(LocalChangeTest, AnUnknownRenameUploadsANewFileAndExclusionsSkipEverything) {
  write_file(docs_ / "b.txt", "b");
  // No row has gone.txt as its path, so the event is taken as a new file at its destination.
  worker().on_fs_event(LocalChange::Renamed{root_ / "gone.txt", docs_ / "b.txt"});
  EXPECT_EQ(queued_payloads(),
            (std::vector<std::string>{upload_payload(docs_ / "b.txt", std::nullopt, docs_ulid_)}));

  EngineMapping mapping;
  mapping.local_path = root_;
  mapping.excluded_local_paths = {"build"};
  // From here on "build" below the root is excluded; the job queued above stays in the queue.
  engine().update_settings([&](EngineSettings& s) { s.mappings = {mapping}; });
  fs::create_directories(root_ / "build");
  write_file(root_ / "build" / "x.o", "o");
  const std::string ulid = quilo().add_item("a.txt", docs_ulid_, Content::bytes("a"));
  ASSERT_TRUE(store().upsert_item(item_row(ulid, "a.txt", docs_ / "a.txt", docs_ulid_)));
  worker().on_fs_event(LocalChange::Created{root_ / "build" / "x.o"});
  // Only the destination is excluded here. That is enough to skip the event, although a.txt is a
  // known item that would otherwise be renamed on the server.
  worker().on_fs_event(LocalChange::Renamed{docs_ / "a.txt", root_ / "build" / "a.txt"});
  worker().on_fs_event(LocalChange::Removed{root_ / "build" / "x.o"});
  // The one job left is the upload of b.txt from the first half, so the three events above added
  // none.
  EXPECT_EQ(queued_payloads().size(), 1u);
  EXPECT_TRUE(requests_to("/api/v2/files/items/").empty());
  EXPECT_EQ(quilo().item(ulid)->name, "a.txt");
}

}  // namespace
}  // namespace zavo_sync::engine::testing
