// The download job against the fake service: placement, names, resumption
// by range, the server's answers to a range, the guard and containment.
#include <thread>

#include "engine_fixture.hpp"
#include "zavo_core/naming.hpp"
#include "zavo_fs/resume.hpp"
#include "zavo_testing/fake_quilo.hpp"

namespace zavo_sync::engine::testing {
namespace {

using namespace std::chrono_literals;
using zavo_testing::quilo::RangeMode;

class DownloadTest : public EngineTest {
 protected:
  std::int64_t version_of(const std::string& ulid) { return quilo().item(ulid)->current().number; }

  // The name carries the item's current version, so call this after any add_version the test
  // makes; a partial of another version has another path.
  fs::path partial_for(const fs::path& target, const std::string& ulid) {
    return zavo_fs::resume::partial_path(target, ulid, version_of(ulid));
  }

  std::vector<zavo_testing::Request> downloads_of(const std::string& ulid) {
    return requests_to("/api/v2/files/items/" + ulid + "/download");
  }
};

// Four placements: a folder with a stored path, no folder at all, a folder missing from the store,
// and a folder whose stored path is empty. The last three all end in the sync root.
TEST_F(DownloadTest, AnItemLandsInItsFolderOrTheSyncRootAndIsRecorded) {
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  const auto unknown = quilo().add_folder("Unbekannt", std::nullopt);
  const auto pathless = quilo().add_folder("Ohne Pfad", std::nullopt);
  ASSERT_TRUE(store().upsert_folder({docs, "Docs", std::nullopt, (root_ / "Dokumente").string()}));
  ASSERT_TRUE(store().upsert_folder({pathless, "Ohne Pfad", std::nullopt, ""}));
  const Content content = Content::generated(300'000, 7);
  const auto in_docs = quilo().add_item("bericht.pdf", docs, content);
  const auto at_root = quilo().add_item("root.txt", std::nullopt, Content::bytes("root"));
  const auto in_unknown = quilo().add_item("u.txt", unknown, Content::bytes("u"));
  const auto in_pathless = quilo().add_item("p.txt", pathless, Content::bytes("p"));
  quilo().lock_item(at_root, {42, "Editor"}, 600s);

  for (const auto& ulid : {in_docs, at_root, in_unknown, in_pathless}) {
    ASSERT_TRUE(worker().do_download(ulid)) << ulid;
  }
  EXPECT_EQ(read_file(root_ / "Dokumente" / "bericht.pdf"), content.all());
  EXPECT_EQ(read_file(root_ / "root.txt"), "root");
  EXPECT_EQ(read_file(root_ / "u.txt"), "u");
  EXPECT_EQ(read_file(root_ / "p.txt"), "p");
  // An empty folder path joined with the name gives the relative path "p.txt", which would resolve
  // against the working directory of the process.
  EXPECT_FALSE(fs::exists(fs::current_path() / "p.txt"));

  const auto row = stored_item(in_docs);
  EXPECT_EQ(row.name, "bericht.pdf");
  EXPECT_EQ(row.folder_ulid, docs);
  EXPECT_EQ(row.local_path, (root_ / "Dokumente" / "bericht.pdf").string());
  EXPECT_EQ(row.version_number, version_of(in_docs));
  EXPECT_EQ(row.sha256, content.sha256());
  EXPECT_EQ(row.size, 300'000);
  // The row's time comes from the test's clock, not from the file system, which is why it can be
  // compared exactly.
  EXPECT_EQ(row.mtime_unix, zavo_core::time::unix_seconds(clock_.now()));
  EXPECT_EQ(row.updated_at, clock_.now());
  EXPECT_FALSE(row.locked_by_user_id);
  EXPECT_EQ(stored_item(at_root).locked_by_user_id, 42);

  // Nothing was on disk for this item, so the whole content is asked for, without a range.
  const auto request = downloads_of(in_docs).at(0);
  EXPECT_EQ(request.query_value("stream"), "1");
  EXPECT_FALSE(request.header("range"));
  // The engine's own write leaves an ignore entry for the target path.
  EXPECT_TRUE(worker().ignore().expiry(root_ / "Dokumente" / "bericht.pdf"));
  // 300,000 bytes of the report, four of "root" and one each for "u" and "p" make 300,006: the
  // count runs on across downloads.
  EXPECT_EQ(engine().status().bytes_transferred, 300'000 + 4 + 1 + 1);
  EXPECT_EQ(engine().status().current_transfer,
            (TransferProgress{"p.txt", "down", 1, 1}));  // cleared by the queue, not the job
}

// The item was renamed, moved and edited on the server, and the move has not
// reached the local tree: the download takes the old copy along instead of
// leaving it behind, and drops the unfinished download at the old place.
TEST_F(DownloadTest, AnOldCopyAtThePlaceTheRowGivesMovesToTheNewTarget) {
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  const auto archive = quilo().add_folder("Archiv", std::nullopt);
  ASSERT_TRUE(store().upsert_folder({docs, "Docs", std::nullopt, (root_ / "Docs").string()}));
  ASSERT_TRUE(
      store().upsert_folder({archive, "Archiv", std::nullopt, (root_ / "Archiv").string()}));
  const auto ulid = quilo().add_item("old.txt", docs, Content::bytes("old"));
  ASSERT_TRUE(worker().do_download(ulid));
  // The version in this name is set by hand and not taken from the item, so the cleanup has to
  // recognise the partial by the item's id.
  write_file(root_ / "Docs" / (".zavo.part." + ulid + ".v7"), "stale");

  quilo().rename_item(ulid, "new.txt");
  quilo().move_item(ulid, archive);
  // All three changes happen before the next download, while the row still gives Docs/old.txt:
  // that row is the only link to the old copy.
  quilo().add_version(ulid, Content::bytes("new content"));
  ASSERT_TRUE(worker().do_download(ulid));

  EXPECT_FALSE(fs::exists(root_ / "Docs" / "old.txt"));
  EXPECT_FALSE(fs::exists(root_ / "Docs" / (".zavo.part." + ulid + ".v7")));
  EXPECT_EQ(read_file(root_ / "Archiv" / "new.txt"), "new content");
  EXPECT_EQ(stored_item(ulid).local_path, (root_ / "Archiv" / "new.txt").string());
}

// The row keeps the server's spelling in name and the sanitised one only in local_path, so the two
// may differ for good.
TEST_F(DownloadTest, ServerNamesAreSanitisedLocallyAndKeptInTheRow) {
  const std::string name = "a/b:c.txt";
  const auto item = quilo().add_item(name, std::nullopt, Content::bytes("x"));
  ASSERT_TRUE(worker().do_download(item));
  const std::string local =
      zavo_core::naming::sanitize_for(name, zavo_core::naming::RuleSet::MacOs);
  // A slash left in the name would make the path below a nested one, and the check would no longer
  // be about a single file.
  ASSERT_EQ(local.find('/'), std::string::npos);
  EXPECT_EQ(read_file(root_ / local), "x");
  EXPECT_EQ(stored_item(item).name, name);
  EXPECT_EQ(stored_item(item).local_path, (root_ / local).string());
}

// On a file system that ignores case, Foto.JPG and foto.jpg are one file, so writing the second
// item under its own name would overwrite the first. It gets a name marked with its id instead,
// while the row keeps the server's name.
TEST_F(DownloadTest, ACaseClashWithAnotherItemTakesAMarkedName) {
  write_file(root_ / "foto.jpg", "first");
  ASSERT_TRUE(store().upsert_item(item_row("01OTHERITEM", "foto.jpg", root_ / "foto.jpg")));
  const auto item = quilo().add_item("Foto.JPG", std::nullopt, Content::bytes("second"));
  ASSERT_TRUE(worker().do_download(item));
  const std::string marked = zavo_core::naming::clash_marked_name("Foto.JPG", item);
  EXPECT_EQ(read_file(root_ / marked), "second");
  EXPECT_EQ(read_file(root_ / "foto.jpg"), "first");
  EXPECT_EQ(stored_item(item).name, "Foto.JPG");
  EXPECT_NE(log().find("case clash with an already-mirrored item — using \"" + marked + "\""),
            std::string::npos)
      << log();

  // The item's own row at that path, in another case, is no clash.
  const auto own = quilo().add_item("bild.png", std::nullopt, Content::bytes("own"));
  // Same clash by spelling, but the row belongs to the item being downloaded: marking the name
  // here would rename an item because of itself.
  ASSERT_TRUE(store().upsert_item(item_row(own, "BILD.PNG", root_ / "BILD.PNG")));
  ASSERT_TRUE(worker().do_download(own));
  EXPECT_EQ(read_file(root_ / "bild.png"), "own");
  EXPECT_EQ(stored_item(own).local_path, (root_ / "bild.png").string());
}

TEST_F(DownloadTest, EmptyItemsAreFetchedAndAnyBodyForThemIsAMismatch) {
  const auto empty = quilo().add_item("leer.txt", std::nullopt, Content::bytes(""));
  ASSERT_TRUE(worker().do_download(empty));
  EXPECT_TRUE(fs::exists(root_ / "leer.txt"));
  EXPECT_EQ(fs::file_size(root_ / "leer.txt"), 0u);
  // A size of zero is no reason to skip the request; the empty file still comes from the server.
  EXPECT_EQ(downloads_of(empty).size(), 1u);

  const auto liar = quilo().add_item("auch-leer.txt", std::nullopt, Content::bytes(""));
  quilo().inject(Fault{.method = "GET",
                       .path_prefix = "/api/v2/files/items/" + liar + "/download",
                       .status = 200,
                       .body = "abc"});
  const auto failed = worker().do_download(liar);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "download size mismatch: got 3 bytes, expected 0");
  EXPECT_FALSE(fs::exists(root_ / "auch-leer.txt"));
  // A partial longer than the item cannot be continued by a range, so it is removed with the
  // failure.
  EXPECT_FALSE(fs::exists(partial_for(root_ / "auch-leer.txt", liar)));
}

// The first attempt ends after at most 600,000 of 1,500,000 bytes and leaves a partial; the second
// asks for the rest only. The job goes through the queue here, since the retry is part of what is
// tested.
TEST_F(DownloadTest, ADownloadCutOffResumesWithARangeAndEndsEqualToTheServerBytes) {
  const Content content = Content::generated(1'500'000, 11);
  const auto item = quilo().add_item("gross.bin", std::nullopt, content);
  quilo().inject(Fault{.method = "GET",
                       .path_prefix = "/api/v2/files/items/" + item + "/download",
                       .cut_after = 600'000});

  const auto job = engine().enqueue(JobKind::Download{item}).value();
  worker().drain_jobs();
  const auto failed = store().recent_jobs(1).value().at(0);
  ASSERT_EQ(failed.id, job);
  EXPECT_EQ(failed.attempts, 1);
  EXPECT_EQ(failed.last_error, "read body");
  const fs::path partial = partial_for(root_ / "gross.bin", item);
  ASSERT_TRUE(fs::exists(partial));
  const auto kept = fs::file_size(partial);
  EXPECT_GT(kept, 0u);
  // Bytes sent before the cut need not all have reached the file, so the test takes the real size
  // and builds the expected range from it.
  EXPECT_LE(kept, 600'000u);
  EXPECT_FALSE(fs::exists(root_ / "gross.bin"));

  // Moves the clock past the retry delay; without this the second drain would not find the job
  // due.
  clock_.advance(25s);
  worker().drain_jobs();
  EXPECT_EQ(store().recent_jobs(1).value().at(0).state, "done");
  const auto requests = downloads_of(item);
  ASSERT_EQ(requests.size(), 2u);
  // The partial holds offsets 0 to kept - 1, so the first missing byte is at offset kept.
  EXPECT_EQ(requests[1].header("range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(read_file(root_ / "gross.bin"), content.all());
  // The hash has to cover the bytes of both attempts, not just those received last.
  EXPECT_EQ(stored_item(item).sha256, content.sha256());
  EXPECT_FALSE(fs::exists(partial));
}

// Every case starts with the first 1,000 of 2,000 bytes on disk. A 206 may be appended only if it
// names exactly offset 1000; a plain 200 carries the whole content and replaces the partial. Any
// other start is an error that leaves the partial alone.
TEST_F(DownloadTest, HowTheServerAnswersARangeDecidesWhetherThePartialContinues) {
  // A case sets either mode or content_range: the first lets the fake service answer, the second
  // replaces its answer with a hand-made 206.
  struct Case {
    std::string label;
    std::optional<RangeMode> mode;             // the service's own answer
    std::optional<std::string> content_range;  // or a 206 with this header
    std::optional<std::string> error;          // nothing: success
  };
  const Case cases[] = {
      {"honoured", RangeMode::Honour, std::nullopt, std::nullopt},
      {"ignored with a 200", RangeMode::Ignore, std::nullopt, std::nullopt},
      {"resumed at 0", RangeMode::WrongStart, std::nullopt,
       "server resumed at Some(0) instead of 1000; retrying"},
      {"no content-range", RangeMode::NoContentRange, std::nullopt,
       "server resumed at None instead of 1000; retrying"},
      {"capital B", std::nullopt, "Bytes 1000-1999/2000",
       "server resumed at None instead of 1000; retrying"},
      {"two blanks", std::nullopt, "bytes  1000-1999/2000",
       "server resumed at None instead of 1000; retrying"},
      {"hand-made match", std::nullopt, "bytes 1000-1999/2000", std::nullopt},
  };
  const Content content = Content::generated(2'000, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The index in the name gives each case an item, a target and a partial of its own, so the
    // requests counted below belong to this case alone.
    const auto item =
        quilo().add_item("r-" + std::to_string(&c - cases) + ".bin", std::nullopt, content);
    const fs::path target = root_ / quilo().item(item)->name;
    const fs::path partial = partial_for(target, item);
    write_file(partial, content.slice(0, 1'000));
    quilo().clear_faults();
    quilo().set_range_mode(c.mode.value_or(RangeMode::Honour));
    // The body is the correct second half in each of these cases, so only the header decides
    // between success and retry.
    if (c.content_range) {
      quilo().inject(Fault{.method = "GET",
                           .path_prefix = "/api/v2/files/items/" + item + "/download",
                           .status = 206,
                           .body = content.slice(1'000, 1'000),
                           .headers = {{"content-range", *c.content_range}}});
    }

    const auto result = worker().do_download(item);
    EXPECT_EQ(downloads_of(item).at(0).header("range"), "bytes=1000-");
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), *c.error);
      // The size is unchanged at 1,000, so none of the doubtful body was appended.
      EXPECT_EQ(fs::file_size(partial), 1'000u);  // kept for the next attempt
      EXPECT_FALSE(fs::exists(target));
    } else {
      ASSERT_TRUE(result) << result.error().text();
      // For the ignored range this also shows that the body replaced the partial: appending would
      // have given 3,000 bytes.
      EXPECT_EQ(read_file(target), content.all());
      EXPECT_FALSE(fs::exists(partial));
    }
  }
}

// The size of the partial is compared with the item's size before anything is sent: equal means
// only placing and recording are left, larger means it cannot be a prefix of the content.
TEST_F(DownloadTest, ACompletePartialNeedsNoRequestAndAnOverlongOneStartsOver) {
  const Content content = Content::generated(5'000, 5);
  const auto complete = quilo().add_item("fertig.bin", std::nullopt, content);
  write_file(partial_for(root_ / "fertig.bin", complete), content.all());
  ASSERT_TRUE(worker().do_download(complete));
  EXPECT_TRUE(downloads_of(complete).empty());
  EXPECT_EQ(read_file(root_ / "fertig.bin"), content.all());
  // No body was received, so this hash must come from the bytes already on disk.
  EXPECT_EQ(stored_item(complete).sha256, content.sha256());

  const auto overlong = quilo().add_item("zulang.bin", std::nullopt, content);
  // 5,013 bytes for an item of 5,000. A range from there would start behind the end, so the
  // request goes out without one.
  write_file(partial_for(root_ / "zulang.bin", overlong), content.all() + "trailing junk");
  ASSERT_TRUE(worker().do_download(overlong));
  ASSERT_EQ(downloads_of(overlong).size(), 1u);
  EXPECT_FALSE(downloads_of(overlong)[0].header("range"));
  EXPECT_EQ(read_file(root_ / "zulang.bin"), content.all());
}

// The target is looked at again before the finished download replaces it. A file that turned up in
// the meantime stops this attempt and stays untouched.
TEST_F(DownloadTest, AFileThatAppearsWhileDownloadingIsNotReplacedUntilTheNextAttempt) {
  const Content content = Content::generated(4'000, 9);
  const auto item = quilo().add_item("neu.txt", std::nullopt, content);
  // The delay holds the answer back for a second, which leaves the other thread time to write its
  // file before the download can finish.
  quilo().inject(Fault{
      .method = "GET", .path_prefix = "/api/v2/files/items/" + item + "/download", .delay = 1s});
  std::thread user([&] {
    // As soon as the request is on its way, the user saves a file there.
    while (downloads_of(item).empty()) std::this_thread::yield();
    write_file(root_ / "neu.txt", "mine");
  });
  // Runs on the test's own thread; the user thread is joined before any check, so the file it
  // writes is complete by then.
  const auto result = worker().do_download(item);
  user.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "local file changed while its replacement was downloading; retrying later");
  EXPECT_EQ(read_file(root_ / "neu.txt"), "mine");
  // The download itself was finished, all 4,000 bytes, and only the last step was refused.
  EXPECT_EQ(fs::file_size(partial_for(root_ / "neu.txt", item)), 4'000u);

  // The next attempt finds the partial complete, sends nothing and puts the
  // content in place, keeping the user's file (never synced) beside it.
  ASSERT_TRUE(worker().do_download(item));
  // Still the one request of the first attempt.
  EXPECT_EQ(downloads_of(item).size(), 1u);
  EXPECT_EQ(read_file(root_ / "neu.txt"), content.all());
  EXPECT_EQ(read_file(root_ / zavo_core::naming::clash_marked_name("neu.txt", item)), "mine");
}

TEST_F(DownloadTest, RemoteNamesAndFolderPathsNeverReachOutsideTheSyncRoot) {
  // A remote folder named "..": the refresh stores it without a local path,
  // so its items land in the sync root itself.
  const auto dots = quilo().add_folder("..", std::nullopt);
  const auto inside_dots = quilo().add_item("in-dots.txt", dots, Content::bytes("d"));
  ASSERT_TRUE(worker().do_refresh_folder(std::nullopt));
  // The stored folder has no local path, so this takes the same way as an item whose folder is
  // unknown: into the sync root.
  ASSERT_TRUE(worker().do_download(inside_dots));
  EXPECT_EQ(read_file(root_ / "in-dots.txt"), "d");
  EXPECT_FALSE(fs::exists(folder_ / "in-dots.txt"));

  // A folder path that leads out of the root is refused before anything is
  // created or requested.
  ASSERT_TRUE(store().upsert_folder({dots, "..", std::nullopt, (root_ / "..").string()}));
  const auto escaped = worker().do_download(inside_dots);
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().text(),
            "refusing to write into " + (root_ / "..").string() + ": outside the sync root");
  // The one request is that of the successful download above; the refused attempt sent none.
  EXPECT_EQ(downloads_of(inside_dots).size(), 1u);

  // An item named ".." is refused; one whose name holds "/" stays one file.
  const auto dotdot = quilo().add_item("..", std::nullopt, Content::bytes("x"));
  const auto refused = worker().do_download(dotdot);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refusing the name \"..\" as a local file name");
  const auto slashed = quilo().add_item("../../etc/passwd", std::nullopt, Content::bytes("s"));
  ASSERT_TRUE(worker().do_download(slashed));
  const std::string local =
      zavo_core::naming::sanitize_for("../../etc/passwd", zavo_core::naming::RuleSet::MacOs);
  EXPECT_EQ(read_file(root_ / local), "s");
  // The parent must be the root itself, which proves that the slashes created no directories below
  // it either.
  EXPECT_EQ(fs::path(stored_item(slashed).local_path).parent_path(), root_);

  // Nothing was written beside the root.
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(folder_.path())) {
    beside.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no fixed order, so the names are sorted before the comparison.
  std::sort(beside.begin(), beside.end());
  // Only the sync root and the state database are expected, together with the -shm and -wal files
  // SQLite keeps beside a database in write-ahead mode.
  EXPECT_EQ(beside, (std::vector<std::string>{"Quilo Ruzorur", "state.db", "state.db-shm",
                                              "state.db-wal"}));
}

}  // namespace
}  // namespace zavo_sync::engine::testing
