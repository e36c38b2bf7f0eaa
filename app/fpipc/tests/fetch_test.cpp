// Fetch and thumbnail requests through the real socket, against the fake
// Quilo service and a real store in the temporary HOME.
#include <fstream>
#include <sstream>
#include <thread>

#include "fixture.hpp"
#include "zavo_sync/engine.hpp"
#include "zavo_testing/fake_quilo.hpp"
#include "zavo_testing/line_client.hpp"

namespace QuiloRuzorur::fpipc::testing {
namespace {

using zavo_testing::quilo::Content;
using zavo_testing::quilo::FakeQuilo;
using zavo_testing::quilo::Fault;

// Without the last argument the image is ready at once. An etag of nullopt stands for a service
// that sends no entity tag.
zavo_testing::quilo::Thumbnail thumbnail(std::string bytes, std::optional<std::string> etag,
                                         int renders_pending = 0) {
  zavo_testing::quilo::Thumbnail made;
  made.bytes = std::move(bytes);
  made.etag = std::move(etag);
  made.renders_pending = renders_pending;
  return made;
}

class FetchTest : public AccountTest {
 protected:
  FetchTest() { start_server(); }

  // The values are pasted into the JSON unescaped, so they must not contain quotes or backslashes.
  [[nodiscard]] std::string ask(const std::string& op, const std::string& ulid,
                                const std::string& account = "acct") const {
    return zavo_testing::line::exchange(
               server_->socket_path(),
               R"({"op":")" + op + R"(","account":")" + account + R"(","ulid":")" + ulid + "\"}\n")
        .value();
  }

  [[nodiscard]] static fs::path cache() { return shared_dir() / "fp-cache"; }
  [[nodiscard]] static std::string ok_path(const fs::path& path) {
    return "{\"ok\":true,\"path\":\"" + path.string() + "\"}\n";
  }
  [[nodiscard]] static std::string failed(const std::string& error, const std::string& kind) {
    return "{\"ok\":false,\"error\":\"" + error + "\",\"kind\":\"" + kind + "\"}\n";
  }

  // Matches anywhere in the path and counts every method. No test here clears the list, so the
  // count covers everything since the service started.
  [[nodiscard]] std::size_t requests_to(const std::string& path_part) const {
    std::size_t count = 0;
    for (const auto& request : quilo_->requests()) {
      if (request.path.find(path_part) != std::string::npos) ++count;
    }
    return count;
  }
};

TEST_F(FetchTest, FetchesIntoTheCacheAndReplacesAnEarlierCopy) {
  const auto ulid = quilo_->add_item("a.txt", std::nullopt, Content::bytes("hello"));
  // The copy is named after the ULID, not after the item's name, so two items of the same name
  // cannot collide.
  EXPECT_EQ(ask("fetch", ulid), ok_path(cache() / ulid));
  EXPECT_EQ(read_file(cache() / ulid), "hello");
  EXPECT_TRUE(log_shows("info materialised for FileProvider account=acct ulid=" + ulid));

  // The second fetch must bring the new version: an existing copy is not taken as the answer.
  quilo_->add_version(ulid, Content::bytes("hello again"));
  EXPECT_EQ(ask("fetch", ulid), ok_path(cache() / ulid));
  EXPECT_EQ(read_file(cache() / ulid), "hello again");
  // The download goes to a hidden part file first. After a success that name is gone and only the
  // finished copy is left.
  EXPECT_FALSE(fs::exists(cache() / ("." + ulid + ".part")));

  // A refetch that fails keeps the copy.
  quilo_->inject(Fault{.method = "GET",
                       .path_prefix = "/api/v2/files/items/" + ulid,
                       .status = 500,
                       .body = R"({"message":"boom"})"});
  const auto reply = ask("fetch", ulid);
  // Only the beginning is compared, because the rest of the message depends on the service's
  // answer.
  EXPECT_EQ(reply.rfind("{\"ok\":false,\"error\":\"download: api error: 500", 0), 0u) << reply;
  EXPECT_NE(reply.find("\"kind\":\"other\""), std::string::npos) << reply;
  EXPECT_EQ(read_file(cache() / ulid), "hello again");
  EXPECT_TRUE(log_shows("warning fetch failed: download: api error: 500"));
}

TEST_F(FetchTest, ACacheFolderRemovedWhileRunningIsMadeAgain) {
  const auto ulid = quilo_->add_item("a.txt", std::nullopt, Content::bytes("hello"));
  EXPECT_EQ(ask("fetch", ulid), ok_path(cache() / ulid));
  // The folder disappears after the server has started, so making it at start-up alone would not
  // be enough for the next fetch.
  fs::remove_all(cache());
  EXPECT_EQ(ask("fetch", ulid), ok_path(cache() / ulid));
  EXPECT_EQ(read_file(cache() / ulid), "hello");
}

TEST_F(FetchTest, AFolderInTheCopysPlaceIsReplaced) {
  const auto ulid = quilo_->add_item("a.txt", std::nullopt, Content::bytes("hello"));
  // A file cannot be renamed over a folder, and the inner folder means that a plain rmdir would
  // fail too. The whole tree has to go before the copy can take its place.
  fs::create_directories(cache() / ulid / "inner");
  EXPECT_EQ(ask("fetch", ulid), ok_path(cache() / ulid));
  EXPECT_EQ(read_file(cache() / ulid), "hello");
  EXPECT_FALSE(fs::exists(cache() / ("." + ulid + ".part")));
  EXPECT_EQ(ask("fetch", ulid), ok_path(cache() / ulid));
  EXPECT_EQ(read_file(cache() / ulid), "hello");
}

TEST_F(FetchTest, AnEmptyBodyGivesAnEmptyFile) {
  const auto ulid = quilo_->add_item("empty", std::nullopt, Content::bytes(""));
  EXPECT_EQ(ask("fetch", ulid), ok_path(cache() / ulid));
  // Checked separately because read_file gives an empty string for a missing file as well.
  EXPECT_TRUE(fs::exists(cache() / ulid));
  EXPECT_EQ(fs::file_size(cache() / ulid), 0u);
}

TEST_F(FetchTest, RefusesBadIdsAndAccountsThatAreNotRunning) {
  // A well-formed id of 26 characters, so the refusals below that use it are about the account.
  // "ACCT" is refused although "acct" runs: account names are compared with their case.
  const std::string ulid(26, 'A');
  EXPECT_EQ(ask("fetch", "../../etc"), failed("invalid item id", "other"));
  EXPECT_EQ(ask("thumbnail", "../../etc"), failed("invalid item id", "other"));
  EXPECT_EQ(ask("fetch", ulid, "ACCT"), failed("account ACCT is not running", "other"));
  EXPECT_EQ(ask("thumbnail", ulid, "other"), failed("account other is not running", "other"));
  // All four refusals happen locally, before the service is asked.
  EXPECT_EQ(requests_to("/api/"), 0u);
}

TEST_F(FetchTest, AnItemTheServerDoesNotKnowLeavesNoPartFile) {
  const std::string ulid = "01HZX3Y4Z5A6B7C8D9E0F1G2H3";
  // Fetch reports a missing item with the kind "other", unlike a thumbnail request, which keeps
  // "not_found".
  EXPECT_EQ(ask("fetch", ulid), failed("download: not found", "other"));
  EXPECT_FALSE(fs::exists(cache() / ("." + ulid + ".part")));
  EXPECT_FALSE(fs::exists(cache() / ulid));
}

TEST_F(FetchTest, ABodyThatBreaksOffLeavesThePartFile) {
  const auto ulid = quilo_->add_item("big", std::nullopt, Content::bytes(std::string(4096, 'x')));
  // The body has 4096 bytes and stops after 100, so the part file must hold exactly those 100 and
  // no finished copy may appear.
  quilo_->inject(
      Fault{.method = "GET", .path_prefix = "/api/v2/files/items/" + ulid, .cut_after = 100});
  const auto reply = ask("fetch", ulid);
  EXPECT_EQ(reply.rfind("{\"ok\":false,\"error\":\"read body: ", 0), 0u) << reply;
  EXPECT_NE(reply.find("\"kind\":\"other\""), std::string::npos) << reply;
  EXPECT_FALSE(fs::exists(cache() / ulid));
  const auto part = cache() / ("." + ulid + ".part");
  ASSERT_TRUE(fs::exists(part));
  EXPECT_EQ(read_file(part), std::string(100, 'x'));
}

TEST_F(FetchTest, TooLittleSpaceFailsInGermanBeforeAnyRequest) {
  const std::string ulid = quilo_->add_item("huge", std::nullopt, Content::bytes("x"));
  zavo_state::store::ItemRecord record;
  record.ulid = ulid;
  record.name = "huge";
  record.local_path = "huge";
  // 2^62 bytes, about 4.6 exabytes, is more than a disk can offer and still fits the signed field.
  // The item on the service has a single byte, so the failure can only come from the size in the
  // local store.
  record.size = std::int64_t{1} << 62;
  ASSERT_TRUE(runtime_->store.upsert_item(record));
  const auto reply = ask("fetch", ulid);
  EXPECT_EQ(reply.rfind("{\"ok\":false,\"error\":\"Nicht genügend Speicherplatz: ", 0), 0u)
      << reply;
  EXPECT_NE(reply.find("\"kind\":\"disk_full\""), std::string::npos) << reply;
  // The space check runs before the download, so the download address is not asked for at all.
  EXPECT_EQ(requests_to("/download"), 0u);
}

TEST_F(FetchTest, OneItemFetchedTwiceAtOnceEndsWhole) {
  // 4 << 20 is 4194304 bytes, large enough that mixed or cut writes of the two fetches would show
  // in the comparison below.
  const auto content = Content::generated(std::uint64_t{4} << 20, 7);
  const auto ulid = quilo_->add_item("shared", std::nullopt, content);
  // The fault applies twice, once for each fetch, and holds both answers back so that the two
  // overlap.
  quilo_->inject(Fault{.method = "GET",
                       .path_prefix = "/api/v2/files/items/" + ulid,
                       .times = 2,
                       .delay = std::chrono::milliseconds(50)});
  std::string first;
  std::string second;
  std::thread a([&] { first = ask("fetch", ulid); });
  std::thread b([&] { second = ask("fetch", ulid); });
  a.join();
  b.join();
  EXPECT_EQ(first, ok_path(cache() / ulid));
  EXPECT_EQ(second, ok_path(cache() / ulid));
  EXPECT_EQ(read_file(cache() / ulid), content.all());
  // Each fetch downloads for itself; the second does not wait for the first and share its result.
  EXPECT_EQ(requests_to("/download"), 2u);
}

TEST_F(FetchTest, ThumbnailsAreCachedAndRevalidated) {
  const auto ulid = quilo_->add_item("pic.png", std::nullopt, Content::bytes("p"));
  const auto thumbs = shared_dir() / "fp-thumbs";
  // The quotes belong to the entity tag. They are stored with it and sent back unchanged in
  // If-None-Match.
  quilo_->set_thumbnail(ulid, thumbnail("png-1", "\"t1\""));
  EXPECT_EQ(ask("thumbnail", ulid), ok_path(thumbs / (ulid + ".img")));
  EXPECT_EQ(read_file(thumbs / (ulid + ".img")), "png-1");
  EXPECT_EQ(read_file(thumbs / (ulid + ".etag")), "\"t1\"");

  // Unchanged: 304, the same file.
  EXPECT_EQ(ask("thumbnail", ulid), ok_path(thumbs / (ulid + ".img")));
  // The last request is the second thumbnail request, and it carries the tag stored by the first.
  // That is what lets the service answer 304 without a body.
  EXPECT_EQ(quilo_->requests().back().header("if-none-match"), "\"t1\"");
  EXPECT_EQ(read_file(thumbs / (ulid + ".img")), "png-1");

  // Still rendering: the cached image while there is one...
  quilo_->set_thumbnail(ulid, thumbnail("png-2", "\"t2\"", 1));
  EXPECT_EQ(ask("thumbnail", ulid), ok_path(thumbs / (ulid + ".img")));
  // The image "png-2" is set on the service but not ready yet, so the old bytes must stay as they
  // are.
  EXPECT_EQ(read_file(thumbs / (ulid + ".img")), "png-1");

  // ...and an error without one.
  const auto fresh = quilo_->add_item("new.png", std::nullopt, Content::bytes("n"));
  // This item has no cached image to fall back on, so the pending render reaches the caller as an
  // error.
  quilo_->set_thumbnail(fresh, thumbnail("png", std::nullopt, 5));
  EXPECT_EQ(ask("thumbnail", fresh), failed("thumbnail still rendering", "other"));
  EXPECT_TRUE(
      log_shows("debug thumbnail failed: thumbnail still rendering account=acct ulid=" + fresh));

  // The typed error keeps its kind.
  EXPECT_EQ(ask("thumbnail", std::string(26, 'Z')), failed("not found", "not_found"));
}

}  // namespace
}  // namespace QuiloRuzorur::fpipc::testing
