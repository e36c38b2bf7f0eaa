/*
 * Runs uploads from a local file through the worker to the fake service, then checks the requests
 * sent, the items on the server and the rows in the store. The normal path creates a session with
 * a POST, sends the chunks as PUTs and completes with another POST. The session is kept in the
 * store under a key of path and destination, so a later attempt can continue it. Tests steer the
 * service with request limits and injected faults, and clear the request log where a later count
 * must cover just the next call.
 */
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "zavo_core/naming.hpp"
#include "zavo_sync/upload_rules.hpp"

namespace zavo_sync::engine::testing {
namespace {

using zavo_testing::quilo::Actor;

// Adds to the engine fixture a way to place a file under the sync root and a way to list the
// chunks sent.
class UploadTest : public EngineTest {
 protected:
  fs::path local(const std::string& name, const std::string& content) {
    const fs::path path = root_ / name;
    write_file(path, content);
    return path;
  }

  // The prefix also matches the completing POST and the aborting DELETE of a session, so the
  // method picks out the chunks. Refused chunks are listed too, because the log holds requests,
  // not successes.
  std::vector<std::string> chunk_paths() {
    std::vector<std::string> paths;
    for (const auto& request : requests_to("/api/v2/files/uploads/")) {
      if (request.method == "PUT") paths.push_back(request.path);
    }
    return paths;
  }
};

TEST_F(UploadTest, ANewFileBecomesAnItemWithItsRow) {
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  const auto path = local("Bericht.pdf", "report bytes");
  const auto uploaded = worker().upload_file(path, std::nullopt, docs);
  ASSERT_TRUE(uploaded) << uploaded.error().text();
  // Two layers: the outer result tells success from error, the inner optional is empty when the
  // file was skipped. Both are checked before **uploaded reads the item's ulid.
  ASSERT_TRUE(*uploaded);
  const auto server = quilo().item(**uploaded);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->current().content.all(), "report bytes");
  EXPECT_EQ(server->mime_type, "application/pdf");
  const auto row = stored_item(**uploaded);
  EXPECT_EQ(row.name, "Bericht.pdf");
  EXPECT_EQ(row.folder_ulid, docs);
  EXPECT_EQ(row.local_path, path.string());
  EXPECT_EQ(row.sha256, server->current().content.sha256());
  // upload_file() leaves the finished transfer in the status; clearing it is left to its caller,
  // as upload_now() does.
  EXPECT_EQ(engine().status().current_transfer->direction, "up");
  EXPECT_FALSE(store().get_upload_session(path.string()).value());
}

TEST_F(UploadTest, AFailedThirdChunkResumesTheKeptSessionWithOnlyTheMissingChunks) {
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  const auto path = local("notes.txt", "aaaaabbbbbcccccdddddee");  // five chunks of five
  // 22 bytes in chunks of 5 make four full chunks and a last one of 2 bytes, numbered 0 to 4.
  worker().set_chunk_size(5);
  quilo().limit_requests(3, 1);  // create, chunk 0, chunk 1 pass; chunk 2 is refused

  const auto first = worker().upload_file(path, std::nullopt, docs);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "upload chunk 2");
  const auto created = requests_to("/api/v2/files/uploads");
  ASSERT_FALSE(created.empty());

  quilo().clear_request_limit();
  // Empties the log so that the checks below see the second attempt alone; otherwise the first
  // session's POST and chunks would be counted.
  quilo().clear_requests();
  const auto second = worker().upload_file(path, std::nullopt, docs);
  ASSERT_TRUE(second) << second.error().text();
  const auto sent = chunk_paths();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].ends_with("/chunks/2"));
  EXPECT_TRUE(sent[2].ends_with("/chunks/4"));
  for (const auto& request : quilo().requests()) {
    EXPECT_FALSE(request.method == "POST" && request.path == "/api/v2/files/uploads")
        << "a second session was created";
  }
  const auto transfer = engine().status().current_transfer;
  ASSERT_TRUE(transfer);
  // Progress includes what the server already held: 10 bytes from chunks 0 and 1 plus the 12 sent
  // now (5 + 5 + 2).
  EXPECT_EQ(transfer->done_bytes, 22);
  EXPECT_EQ(quilo().item(**second)->current().content.all(), "aaaaabbbbbcccccdddddee");
  EXPECT_NE(log().find("resuming persisted upload session"), std::string::npos);
}

TEST_F(UploadTest, AKeptSessionIsNotResumedForAnotherDestination) {
  const auto first_folder = quilo().add_folder("A", std::nullopt);
  const auto second_folder = quilo().add_folder("B", std::nullopt);
  const auto path = local("x.txt", "0123456789");
  worker().set_chunk_size(5);
  // Lets the session's creation and chunk 0 through and refuses chunk 1, which leaves a half-sent
  // session for the first folder.
  quilo().limit_requests(2, 1);
  ASSERT_FALSE(worker().upload_file(path, std::nullopt, first_folder));
  quilo().clear_request_limit();

  const auto uploaded = worker().upload_file(path, std::nullopt, second_folder);
  ASSERT_TRUE(uploaded) << uploaded.error().text();
  EXPECT_EQ(quilo().item(**uploaded)->folder_ulid, second_folder);
  // Chunks 0 and 1 of the first try (1 refused), then both anew.
  EXPECT_EQ(chunk_paths().size(), 4u);
  // The log was not cleared between the attempts, so one creation for each folder makes two. A
  // count of one would mean that the second upload went into the first folder's session.
  int sessions_created = 0;
  for (const auto& request : quilo().requests()) {
    if (request.method == "POST" && request.path == "/api/v2/files/uploads") ++sessions_created;
  }
  EXPECT_EQ(sessions_created, 2);
}

TEST_F(UploadTest, AnUnchangedSecondUploadTakesTheShortCut) {
  const auto item = quilo().add_item("a.txt", std::nullopt, Content::bytes("v1"));
  const auto path = local("a.txt", "v2 content");
  const auto first = worker().upload_file(path, item, std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, item);
  // Uploading onto an existing item keeps its ulid and adds a version: v1 and the new content make
  // two.
  EXPECT_EQ(quilo().item(item)->versions.size(), 2u);

  quilo().clear_requests();
  const auto second = worker().upload_file(path, item, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, item);
  ASSERT_EQ(quilo().requests().size(), 1u);  // the item, nothing more
  EXPECT_EQ(quilo().requests()[0].path, "/api/v2/files/items/" + item);
}

TEST_F(UploadTest, BytesTheServerHoldsRepairTheIndexWithoutALock) {
  const auto item = quilo().add_item("a.txt", std::nullopt, Content::bytes("same"));
  const auto path = local("a.txt", "same");
  quilo().clear_requests();
  const auto uploaded = worker().upload_file(path, item, std::nullopt);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(*uploaded, item);
  EXPECT_TRUE(requests_to("/api/v2/files/items/" + item + "/lock").empty());
  // add_item() put the item on the server alone, so this row comes from upload_file(), which
  // records the server's version 1 although no bytes were sent.
  EXPECT_EQ(stored_item(item).version_number, 1);
  EXPECT_EQ(stored_item(item).sha256, zavo_testing::quilo::sha256_hex("same"));
}

TEST_F(UploadTest, ALockHeldByAnotherUserDefersTheUpload) {
  const auto item = quilo().add_item("a.txt", std::nullopt, Content::bytes("v1"));
  quilo().lock_item(item, Actor{7, "Kollegin"}, std::chrono::hours(1));
  const auto path = local("a.txt", "mine");
  const auto uploaded = worker().upload_file(path, item, std::nullopt);
  ASSERT_FALSE(uploaded);
  EXPECT_EQ(uploaded.error().text(),
            "Datei wird gerade von einem anderen Nutzer bearbeitet — Upload zurückgestellt");
  // The error is a typed one, but not Locked, even though a lock is the cause; code that looks for
  // Locked will not match this deferral.
  EXPECT_EQ(uploaded.error().typed()->is<zavo_core::error::Error::Locked>(), false);
  EXPECT_TRUE(requests_to("/api/v2/files/uploads").empty());
}

TEST_F(UploadTest, AConflictReplyIsRecordedAsAConflict) {
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  const auto original = quilo().add_item("plan.txt", docs, Content::bytes("v1"));
  const auto copy = quilo().add_item("plan (conflict copy).txt", docs, Content::bytes("v9"));
  // Named unlike either server item, so the name checks below can tell the server's name from the
  // local one.
  const auto path = local(".plan-edit.tmp", "mine");
  const nlohmann::json reply = {{"data",
                                 {{"upload_id", "U1"},
                                  {"status", "completed"},
                                  {"chunk_size_bytes", 8388608},
                                  {"total_chunks", 1},
                                  {"item",
                                   {{"ulid", copy},
                                    {"name", "plan (conflict copy).txt"},
                                    {"size_bytes", 4},
                                    {"folder_ulid", docs},
                                    {"version_number", 1}}},
                                  {"version_number", 1},
                                  {"was_conflict", true},
                                  {"original_item_ulid", original}}}};
  // The trailing slash matters: the POST that creates the session has no slash after "uploads" and
  // reaches the real handler, while the completing POST gets this reply.
  quilo().inject(Fault{.method = "POST",
                       .path_prefix = "/api/v2/files/uploads/",
                       .status = 200,
                       .body = reply.dump(),
                       .headers = {{"content-type", "application/json"}}});

  const auto uploaded = worker().upload_file(path, original, std::nullopt);
  ASSERT_TRUE(uploaded) << uploaded.error().text();
  // The result is the ulid of the conflict copy, not of the item the upload was aimed at; the
  // original survives in the conflict row.
  EXPECT_EQ(*uploaded, copy);
  const auto conflicts = store().list_open_conflicts().value();
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].item_ulid, copy);
  EXPECT_EQ(conflicts[0].name, "plan (conflict copy).txt");
  EXPECT_EQ(conflicts[0].original_item_ulid, original);
  EXPECT_EQ(conflicts[0].local_path, path.string());
  EXPECT_EQ(engine().status().open_conflicts, 1);
  // The row names the server's item, not the temporary local file.
  EXPECT_EQ(stored_item(copy).name, "plan (conflict copy).txt");
  EXPECT_EQ(stored_item(copy).folder_ulid, docs);
  EXPECT_NE(
      log().find("upload became a conflict copy, original_item_ulid=Some(\"" + original + "\")"),
      std::string::npos);
}

TEST_F(UploadTest, AFailedMergeDropsTheKeptSession) {
  const auto path = local("m.txt", "merge me");
  // The chunks arrive, but the merge at completion reports a failure, whose reason ends up in the
  // error in the form debug_text() gives.
  quilo().set_merge_outcome(0, false, "disk_full");
  const auto uploaded = worker().upload_file(path, std::nullopt, std::nullopt);
  ASSERT_FALSE(uploaded);
  EXPECT_EQ(uploaded.error().text(), "upload not completed: Some(\"disk_full\")");
  // The lookup needs the key with an empty destination, since the upload named neither an item nor
  // a folder; the bare path is a different key.
  EXPECT_FALSE(
      store().get_upload_session(upload_session_key(path.string(), UploadDestination{})).value());
}

TEST_F(UploadTest, LinksAndFoldersAreSkippedAndBadNamesRefused) {
  const auto target = local("real.txt", "x");
  fs::create_symlink(target, root_ / "link.txt");
  fs::create_directories(root_ / "dir");
  // Cleared once, so the last check covers the link, the folder and the bad name together: none of
  // them may reach the server.
  quilo().clear_requests();
  // A skipped path is a success with an empty optional, not an error, unlike the refused name
  // below.
  EXPECT_EQ(worker().upload_file(root_ / "link.txt", std::nullopt, std::nullopt).value(),
            std::nullopt);
  EXPECT_EQ(worker().upload_file(root_ / "dir", std::nullopt, std::nullopt).value(), std::nullopt);
  EXPECT_NE(log().find("skipping symlink — symlinks are not synced"), std::string::npos);

  const auto bad = local("bad:name.txt", "x");
  const auto refused = worker().upload_file(bad, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), zavo_core::naming::check_name("bad:name.txt").value());
  EXPECT_TRUE(quilo().requests().empty());
}

TEST_F(UploadTest, UploadNowClearsTheTransferEvenAfterAFailure) {
  const auto path = local("n.txt", "now");
  // Hits the creation of the session. The fault is used up by the failing call, so the second
  // upload_now() succeeds without clearing it.
  quilo().inject(Fault{.method = "POST", .path_prefix = "/api/v2/files/uploads", .status = 500});
  const auto failed = engine().upload_now(path, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "init upload");
  EXPECT_FALSE(engine().status().current_transfer);
  ASSERT_TRUE(engine().upload_now(path, std::nullopt, std::nullopt));
  EXPECT_FALSE(engine().status().current_transfer);
}

TEST_F(UploadTest, AChunkSizeAbove64MiBFromTheServerIsRefusedAndTheSessionDropped) {
  const auto path = local("gross.bin", "some bytes");
  // 2 GiB chunks: one of them would be read into memory whole.
  quilo().inject(
      Fault{.method = "POST",
            .path_prefix = "/api/v2/files/uploads",
            .status = 201,
            .body = R"({"data":{"upload_id":"01HUGECHUNKSESSION00000000","status":"pending",)"
                    R"("chunk_size_bytes":2147483648,"total_chunks":1,"missing_chunks":[0]}})",
            .headers = {{"content-type", "application/json"}}});
  // The size is checked before a chunk is read or sent: 2,147,483,648 is above the limit of
  // 67,108,864 (64 MiB), the same maximum that next_chunk_size() keeps to.
  const auto refused = worker().upload_file(path, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "server chose an upload chunk size of 2147483648 bytes, more than 67108864");
  EXPECT_TRUE(chunk_paths().empty());
  // Dropping the session has two halves: a DELETE tells the server, and the kept row goes from the
  // store. Were the row to stay, the next attempt could pick up the refused session again.
  bool aborted = false;
  for (const auto& request : requests_to("/api/v2/files/uploads/01HUGECHUNKSESSION00000000")) {
    aborted = aborted || request.method == "DELETE";
  }
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(
      store().get_upload_session(upload_session_key(path.string(), UploadDestination{})).value());

  // The injected reply is spent, so this attempt gets a session from the fake service itself and
  // goes through.
  const auto uploaded = worker().upload_file(path, std::nullopt, std::nullopt);
  ASSERT_TRUE(uploaded) << uploaded.error().text();
  EXPECT_EQ(quilo().item(**uploaded)->current().content.all(), "some bytes");
}

// The server merged the upload but the engine never learned of it: the
// reply of the completion was lost, or the item's row could not be written.
// The next attempt finishes from the kept session instead of making a
// second item of the same bytes.
TEST_F(UploadTest, AnUploadTheServerMergedUnseenIsFinishedNotSentAgain) {
  const auto docs = quilo().add_folder("Docs", std::nullopt);
  const auto path = local("once.txt", "only once");
  // Twice: a connection closed without a reply may be tried once more by
  // the transport.
  quilo().inject(Fault{.method = "POST",
                       .path_prefix = "/api/v2/files/uploads/",
                       .times = 2,
                       .close_without_reply = true});
  ASSERT_FALSE(worker().upload_file(path, std::nullopt, docs));
  // The attempt failed for the engine, yet the item exists: the fake service handled the
  // completion before it closed the connection.
  ASSERT_EQ(quilo().items().size(), 1u);

  const auto again = worker().upload_file(path, std::nullopt, docs);
  ASSERT_TRUE(again) << again.error().text();
  // Still one item, and the ulid returned is that of the item merged earlier. The local row, which
  // the failed attempt could not complete, is now tied to the path.
  ASSERT_EQ(quilo().items().size(), 1u);
  EXPECT_EQ(**again, quilo().items()[0].ulid);
  EXPECT_EQ(stored_item(**again).local_path, path.string());
  EXPECT_TRUE(store().list_items().value().size() == 1u);
}

}  // namespace
}  // namespace zavo_sync::engine::testing
