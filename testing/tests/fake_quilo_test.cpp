/*
 * Exercises the fake file service over real HTTP: the fixture starts it on a manual clock, tests
 * fill it through its C++ calls, and a small client sends requests and compares statuses, headers
 * and JSON. The clock stands still unless a test advances it, so times can be compared as fixed
 * strings. Calling `start` again replaces the fake and its client, after which identifiers from
 * before have to be fetched anew. A second fixture keeps the state in a temporary file and
 * compares the answers before and after a restart.
 */
#include "zavo_testing/fake_quilo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "temp_folder.hpp"

namespace {

using namespace zavo_testing::quilo;
using nlohmann::json;
using zavo_testing::HeaderList;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Holds copies of what the parser read, so it outlives the connection it came from.
struct Reply {
  unsigned status = 0;
  HeaderList headers;
  std::string body;
  bool complete = true;  // false when the connection ended inside the body

  // Ignores case in the name and returns the first match.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (beast::iequals(key, beast::string_view(name.data(), name.size()))) return value;
    }
    return std::nullopt;
  }
  // Throws when the body is not JSON, which fails the test that asked.
  json body_json() const { return json::parse(body); }
};

// A plain HTTP client for these tests, on one fresh connection per request.
class Client {
 public:
  // Copies the port and keeps no reference to the fake. Without a token no authorization header is
  // sent, which the tests of pairing and of the browser session rely on.
  Client(const FakeQuilo& quilo, std::optional<std::string> token)
      : port_(quilo.port()), token_(std::move(token)) {}

  // A JSON `body` takes precedence over `raw_body`. The socket and the buffers are locals, so
  // several threads can call this on one client.
  Reply send(std::string method, std::string target, std::optional<json> body = std::nullopt,
             HeaderList headers = {}, std::string raw_body = {}) const {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port_});
    http::request<http::string_body> request(http::string_to_verb(method), target, 11);
    request.set(http::field::host, "127.0.0.1");
    if (token_) request.set(http::field::authorization, "Bearer " + *token_);
    // `set` replaces a field, so headers passed in can override the host or the authorization; a
    // JSON body sets its own content type after them.
    for (const auto& [name, value] : headers) request.set(name, value);
    if (body) {
      request.set(http::field::content_type, "application/json");
      request.body() = body->dump();
    } else {
      request.body() = raw_body;
    }
    // Derives the content length from the body, so it has to come after the body is set.
    request.prepare_payload();
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // 4 GiB, far above Beast's default limit for a response, so that a large download is not
    // refused by the client.
    parser.body_limit(std::uint64_t{1} << 32);
    // A reply to HEAD can announce a length without sending a body; without this the parser would
    // wait for one.
    if (method == "HEAD") parser.skip(true);
    beast::error_code ec;
    // The error is recorded and not thrown, so a reply that breaks off keeps its status, its
    // headers and the part of the body that arrived.
    http::read(socket, buffer, parser, ec);
    Reply reply;
    reply.complete = !ec;
    reply.status = parser.get().result_int();
    for (const auto& field : parser.get()) {
      reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    reply.body = parser.get().body();
    return reply;
  }
  Reply get(std::string target, HeaderList headers = {}) const {
    return send("GET", std::move(target), std::nullopt, std::move(headers));
  }

 private:
  std::uint16_t port_;
  std::optional<std::string> token_;
};

class FakeQuiloTest : public testing::Test {
 protected:
  // Puts the fixture's clock into whatever options the test passes.
  void start(FakeQuilo::Options options = {}) {
    options.clock = &clock;
    // The new fake is started before the assignment destroys the old one, so for a moment both
    // exist. A test that needs the old one gone first has to reset it itself.
    quilo = FakeQuilo::start(options).value();
    client.emplace(*quilo, quilo->token());
  }
  void SetUp() override { start(); }

  // Declared before the fake, which holds a pointer to it, and so destroyed after it. The start
  // value is 2023-11-14T22:13:20Z, the base of the times expected below.
  zavo_core::time::ManualClock clock{
      zavo_core::time::Timestamp{std::chrono::seconds{1'700'000'000}}};
  std::unique_ptr<FakeQuilo> quilo;
  std::optional<Client> client;
};

TEST_F(FakeQuiloTest, ServesTheItemRecordAndTheFolderTree) {
  auto docs = quilo->add_folder("Docs", std::nullopt);
  auto sub = quilo->add_folder("Sub", docs);
  auto item = quilo->add_item("a.txt", sub, Content::bytes("hello"), "text/plain");
  // Sixty seconds from 22:13:20 give the "expires_at" of 22:14:20 below. `is_own` is false because
  // the lock belongs to actor 7, not to the user behind the client's token.
  quilo->lock_item(item, Actor{7, "Ann"}, std::chrono::seconds(60));

  Reply reply = client->get("/api/v2/files/items/" + item);
  ASSERT_EQ(reply.status, 200u);
  // Compared as text, so the order of the fields and the plain form of the numbers count. The
  // folder tree below is compared as parsed JSON, where the order of keys does not matter.
  EXPECT_EQ(reply.body,
            R"({"data":{"ulid":")" + item +
                R"(","name":"a.txt","mime_type":"text/plain","size_bytes":5,"extension":"txt",)"
                R"("folder_ulid":")" +
                sub +
                R"(","created_by":{"id":2,"name":"Remote Editor"},)"
                R"("created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z",)"
                R"("thumbnail_url":null,"version_number":1,"lock":{"item_ulid":")" +
                item +
                R"(","locked_by":{"id":7,"name":"Ann"},"is_own":false,)"
                R"("locked_at":"2023-11-14T22:13:20Z","expires_at":"2023-11-14T22:14:20Z"}}})");

  json tree = client->get("/api/v2/files/folders").body_json();
  EXPECT_EQ(tree, json::parse(R"({"data":[{"ulid":")" + docs +
                              R"(","name":"Docs","children":[{"ulid":")" + sub +
                              R"(","name":"Sub","children":[],"has_children":false,)"
                              R"("system_generated":false}],"has_children":true,)"
                              R"("system_generated":false}]})"));
  // A ULID is written with 26 characters.
  EXPECT_EQ(item.size(), 26u);
}

TEST_F(FakeQuiloTest, PagesAFolderListing) {
  auto docs = quilo->add_folder("Docs", std::nullopt);
  // Added out of order on purpose, as the listing is expected to be sorted by name: "a" and "b" on
  // page 1, "c" on page 2.
  for (const char* name : {"c", "a", "b"}) quilo->add_item(name, docs, Content::bytes(name));
  json page1 = client->get("/api/v2/files/folders/" + docs + "/items?page=1&limit=2").body_json();
  json page2 = client->get("/api/v2/files/folders/" + docs + "/items?page=2&limit=2").body_json();
  EXPECT_EQ(page1["data"][0]["name"], "a");
  EXPECT_EQ(page1["data"][1]["name"], "b");
  EXPECT_EQ(page2["data"].size(), 1u);
  // Three items at two a page make two pages; `total` counts the items of the folder, not those of
  // the page.
  EXPECT_EQ(page2["meta"],
            json::parse(R"({"current_page":2,"last_page":2,"per_page":2,"total":3})"));
  EXPECT_EQ(client->get("/api/v2/files/folders/NOPE/items?page=1&limit=2").status, 404u);
  // Pages count from 1, so page 0 is an invalid request and not an empty page.
  EXPECT_EQ(client->get("/api/v2/files/folders/" + docs + "/items?page=0&limit=2").status, 422u);
}

TEST_F(FakeQuiloTest, ListingFollowsMovesAndDeletions) {
  auto docs = quilo->add_folder("Docs", std::nullopt);
  auto other = quilo->add_folder("Other", std::nullopt);
  auto a = quilo->add_item("a", docs, Content::bytes("a"));
  auto b = quilo->add_item("b", docs, Content::bytes("b"));
  quilo->add_item("c", docs, Content::bytes("c"));
  // An item without a folder must not show up in a folder's listing.
  quilo->add_item("top", std::nullopt, Content::bytes("top"));
  quilo->move_item(a, other);
  quilo->delete_item(b);
  // A limit of 10 holds these few items on one page, so a single request gives the full listing.
  auto names = [&](const std::string& folder) {
    std::vector<std::string> out;
    const json listing =
        client->get("/api/v2/files/folders/" + folder + "/items?page=1&limit=10").body_json();
    for (const auto& item : listing["data"]) out.push_back(item["name"]);
    return out;
  };
  EXPECT_EQ(names(docs), std::vector<std::string>{"c"});
  EXPECT_EQ(names(other), std::vector<std::string>{"a"});
  quilo->delete_folder(other);
  // A deleted folder is unknown afterwards, which differs from an empty listing; its sibling below
  // is unaffected.
  EXPECT_EQ(client->get("/api/v2/files/folders/" + other + "/items?page=1&limit=10").status, 404u);
  EXPECT_EQ(names(docs), std::vector<std::string>{"c"});
}

TEST_F(FakeQuiloTest, RefusesMissingOrUnknownTokensButPairsWithoutOne) {
  Client anonymous(*quilo, std::nullopt);
  Client stranger(*quilo, "not-a-token");
  EXPECT_EQ(anonymous.get("/api/v2/sync/cursor").status, 401u);
  // Both a missing and an unknown token give 401, so a client cannot tell the two apart by status.
  EXPECT_EQ(stranger.get("/api/v2/sync/cursor").status, 401u);

  quilo->add_pairing_code("111222");
  json pair{{"code", "111222"},
            {"device_os", "macos"},
            {"device_hostname", "host"},
            {"app_version", "0.3.0"}};
  // Pairing is the way to a first token, so this route has to work without one.
  Reply paired = anonymous.send("POST", "/api/v2/devices/pair", pair);
  ASSERT_EQ(paired.status, 201u);
  std::string token = paired.body_json()["data"]["token"];
  EXPECT_EQ(paired.body_json()["data"]["device"]["device_hostname"], "host");
  EXPECT_EQ(anonymous.send("POST", "/api/v2/devices/pair", pair).status, 422u) << "one-time code";
  EXPECT_EQ(Client(*quilo, token).get("/api/v2/sync/cursor").status, 200u);
  // The refused second attempt has left no device behind.
  ASSERT_EQ(quilo->devices().size(), 1u);

  // Revoking takes effect on the next request with that token.
  quilo->revoke_token(token);
  EXPECT_EQ(Client(*quilo, token).get("/api/v2/sync/cursor").status, 401u);
}

TEST_F(FakeQuiloTest, LogsEveryChangeAndPagesTheFeedFromACursor) {
  FakeQuilo::Options options;
  options.changes_page_size = 2;
  // Replaces the fake from `SetUp` by one with an empty feed, so the numbers at the ends of the
  // lines below are the change ids.
  start(options);
  auto docs = quilo->add_folder("Docs", std::nullopt);                                   // 1
  auto item = quilo->add_item("a.txt", docs, Content::bytes("x"));                       // 2
  client->send("PATCH", "/api/v2/files/items/" + item, json{{"name", "b.txt"}});         // 3
  client->send("PATCH", "/api/v2/files/items/" + item, json{{"folder_ulid", nullptr}});  // 4
  quilo->add_version(item, Content::bytes("y"));                                         // 5
  client->send("DELETE", "/api/v2/files/items/" + item);                                 // 6

  std::vector<std::string> types;
  for (const auto& change : quilo->change_log()) types.push_back(change.type);
  EXPECT_THAT(types, testing::ElementsAre("folder_created", "item_created", "item_renamed",
                                          "item_moved", "item_updated", "item_deleted"));

  json first = client->get("/api/v2/sync/changes?since=0").body_json();
  EXPECT_EQ(first["data"].size(), 2u);
  // The cursor is the id of the last change handed out, and `since` excludes it: after changes 1
  // and 2, asking since 2 starts with change 3, the renaming.
  EXPECT_EQ(first["next_cursor"], 2);
  EXPECT_EQ(first["has_more"], true);
  json renamed = client->get("/api/v2/sync/changes?since=2").body_json()["data"][0];
  EXPECT_EQ(renamed["type"], "item_renamed");
  EXPECT_EQ(renamed["item_ulid"], item);
  // The change keeps the folder of the moment it was logged. By now the item has been moved to the
  // top level and deleted.
  EXPECT_EQ(renamed["folder_ulid"], docs);
  // Changes made over HTTP carry the token's user, whereas the C++ calls act as "Remote Editor",
  // as the item record in the first test shows.
  EXPECT_EQ(renamed["actor"], json::parse(R"({"id":1,"name":"Test User"})"));
  json last = client->get("/api/v2/sync/changes?since=6").body_json();
  // At the end of the feed the cursor is handed back unchanged, so a client can keep polling with
  // it.
  EXPECT_EQ(last, json::parse(R"({"data":[],"next_cursor":6,"has_more":false})"));
  EXPECT_EQ(client->get("/api/v2/sync/cursor").body, R"({"data":{"cursor":6}})");

  // A client at cursor 2 still needs change 3, which is gone, so it gets 410 and has to start
  // over. At cursor 3 the next change is 4, which is still there.
  quilo->forget_changes_through(3);
  EXPECT_EQ(client->get("/api/v2/sync/changes?since=2").status, 410u);
  EXPECT_EQ(client->get("/api/v2/sync/changes?since=3").status, 200u);
}

TEST_F(FakeQuiloTest, DeletingAFolderRemovesEverythingInsideIt) {
  auto top = quilo->add_folder("Top", std::nullopt);
  auto inner = quilo->add_folder("Inner", top);
  auto item = quilo->add_item("f", inner, Content::bytes("z"));
  // Taken before the deletion, so the feed read below leaves out the three creations.
  auto since = quilo->cursor();
  EXPECT_EQ(client->send("DELETE", "/api/v2/files/folders/" + top).status, 204u);
  EXPECT_TRUE(quilo->folders().empty());
  EXPECT_FALSE(quilo->item(item));
  json feed = client->get("/api/v2/sync/changes?since=" + std::to_string(since)).body_json();
  ASSERT_EQ(feed["data"].size(), 3u);
  // Contents go before their containers: the item first, then the inner folder, then the top one.
  // A client applying the feed in order thus does not meet a child whose parent is already gone.
  EXPECT_EQ(feed["data"][0]["type"], "item_deleted");
  EXPECT_EQ(feed["data"][1]["folder_ulid"], inner);
  EXPECT_EQ(feed["data"][2]["folder_ulid"], top);
}

TEST_F(FakeQuiloTest, CreatesAndMovesFoldersThroughTheApi) {
  auto a = quilo->add_folder("A", std::nullopt);
  Reply created =
      client->send("POST", "/api/v2/files/folders", json{{"name", "B"}, {"parent_ulid", a}});
  ASSERT_EQ(created.status, 201u);
  json folder = created.body_json()["data"];
  EXPECT_EQ(folder["parent_ulid"], a);
  std::string b = folder["ulid"];
  // "B" lies inside "A", so moving "A" into "B" would form a cycle.
  EXPECT_EQ(client->send("PATCH", "/api/v2/files/folders/" + a, json{{"parent_ulid", b}}).status,
            422u)
      << "into its own subfolder";
  // An explicit null is a move to the top level, not a field left out.
  json moved = client->send("PATCH", "/api/v2/files/folders/" + b, json{{"parent_ulid", nullptr}})
                   .body_json()["data"];
  EXPECT_EQ(moved["parent_ulid"], nullptr);
  EXPECT_EQ(quilo->change_log().back().type, "folder_moved");
}

TEST_F(FakeQuiloTest, StreamsDownloadsAndAnswersRangesAsTold) {
  constexpr std::uint64_t kGigabyte = std::uint64_t{1} << 30;
  // The contents are computed from the size and the seed 9, so a gigabyte costs no such amount of
  // memory.
  auto item = quilo->add_item("big.bin", std::nullopt, Content::generated(kGigabyte, 9));
  std::string path = "/api/v2/files/items/" + item + "/download?stream=1";
  // Asks for the last ten bytes, 1073741814 to 1073741823 of 1073741824, so that an offset near
  // 2^30 is tested while few bytes cross the connection.
  const std::uint64_t start = kGigabyte - 10;
  HeaderList range{{"range", "bytes=" + std::to_string(start) + "-"}};
  std::string tail = quilo->item(item)->current().content.slice(start, 10);

  Reply honoured = client->get(path, range);
  EXPECT_EQ(honoured.status, 206u);
  EXPECT_EQ(honoured.header("content-range"), "bytes " + std::to_string(start) + "-" +
                                                  std::to_string(kGigabyte - 1) + "/" +
                                                  std::to_string(kGigabyte));
  EXPECT_EQ(honoured.body, tail);

  auto small = quilo->add_item("s.txt", std::nullopt, Content::bytes("0123456789"));
  std::string small_path = "/api/v2/files/items/" + small + "/download?stream=1";
  HeaderList from4{{"range", "bytes=4-"}};
  // One way of answering "bytes=4-" on ten bytes, with what the client then gets to see.
  struct Case {
    RangeMode mode;
    unsigned status;
    std::optional<std::string> content_range;
    std::string body;
  };
  // `Ignore` sends the whole file with 200, `WrongStart` sends a 206 that begins at byte 0 and
  // says so, and `NoContentRange` sends the right six bytes without stating where they belong.
  for (const Case& c : {Case{RangeMode::Ignore, 200, std::nullopt, "0123456789"},
                        Case{RangeMode::WrongStart, 206, "bytes 0-9/10", "0123456789"},
                        Case{RangeMode::NoContentRange, 206, std::nullopt, "456789"}}) {
    quilo->set_range_mode(c.mode);
    Reply reply = client->get(small_path, from4);
    // The mode has no printable name here, so the expected body identifies the case in a failure
    // message.
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.header("content-range"), c.content_range);
    EXPECT_EQ(reply.body, c.body);
  }
  quilo->set_range_mode(RangeMode::Honour);
  // Ten bytes end at offset 9, so a range from 10 on cannot be satisfied.
  EXPECT_EQ(client->get(small_path, {{"range", "bytes=10-"}}).status, 416u);
  EXPECT_EQ(client->get(small_path).body, "0123456789");
  // The download route insists on its `stream=1` parameter.
  EXPECT_EQ(client->get("/api/v2/files/items/" + small + "/download").status, 400u);
}

TEST_F(FakeQuiloTest, ListsVersionsWithChecksumsAndLooksItemsUpInBatches) {
  auto item = quilo->add_item("v.txt", std::nullopt, Content::bytes("one"));
  quilo->add_version(item, Content::bytes("two"));
  json versions = client->get("/api/v2/files/items/" + item + "/versions").body_json()["data"];
  ASSERT_EQ(versions.size(), 2u);
  // Newest first: index 0 is version 2, and index 1 is the first version, whose checksum below is
  // that of "one".
  EXPECT_EQ(versions[0]["version_number"], 2);
  EXPECT_EQ(versions[0]["is_current"], true);
  EXPECT_EQ(versions[1]["sha256"],
            "7692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed");

  // An unknown id is left out of the answer without an error, so the caller has to match the
  // results by `ulid` and not by position.
  json batch = client->send("POST", "/api/v2/files/items/batch", json{{"ids", {"GONE", item}}})
                   .body_json()["data"];
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["ulid"], item);
}

TEST_F(FakeQuiloTest, AnswersLocksHeldByOthersWithTheLockBody) {
  auto item = quilo->add_item("l.txt", std::nullopt, Content::bytes("x"));
  std::string lock_path = "/api/v2/files/items/" + item + "/lock";
  Reply own = client->send("POST", lock_path, json{{"ttl_seconds", 900}});
  ASSERT_EQ(own.status, 200u);
  EXPECT_EQ(own.body_json()["data"]["is_own"], true);
  // 900 seconds are 15 minutes: 22:13:20 becomes 22:28:20.
  EXPECT_EQ(own.body_json()["data"]["expires_at"], "2023-11-14T22:28:20Z");
  // The holder can release its own lock, unlike the foreign one below.
  EXPECT_EQ(client->send("DELETE", lock_path).status, 204u);

  // The service can be set to report a conflict as 423 or as 409. The lock description is in the
  // body both times; the 409 adds an "error" field.
  for (unsigned status : {423u, 409u}) {
    FakeQuilo::Options options;
    options.lock_conflict_status = status;
    start(options);
    item = quilo->add_item("l.txt", std::nullopt, Content::bytes("x"));
    quilo->lock_item(item, Actor{42, "Bo"}, std::chrono::seconds(60));
    // Taking the lock, deleting and changing the item are refused alike. The PATCH names no change
    // at all and still meets the lock.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/v2/files/items/" + item + "/lock"},
             {"DELETE", "/api/v2/files/items/" + item},
             {"PATCH", "/api/v2/files/items/" + item}}) {
      Reply refused = client->send(method, path, json::object());
      EXPECT_EQ(refused.status, status) << method << " " << path;
      EXPECT_EQ(refused.body_json()["lock"]["locked_by"]["id"], 42);
      EXPECT_EQ(refused.body_json().contains("error"), status == 409);
    }
    // One second past the 60 of the lock. The clock is not set back for the second round, whose
    // lock runs from the later time.
    clock.advance(std::chrono::seconds(61));
    EXPECT_EQ(client->send("DELETE", "/api/v2/files/items/" + item).status, 204u)
        << "an expired lock holds nothing";
  }
}

TEST_F(FakeQuiloTest, RunsAnUploadSessionThroughItsMerge) {
  FakeQuilo::Options options;
  // The service's chunk size beats the 1024 the client asks for: ten bytes are cut into chunks 0,
  // 1 and 2 of 4, 4 and 2 bytes.
  options.upload_chunk_size = 4;
  start(options);
  auto docs = quilo->add_folder("Docs", std::nullopt);
  const std::string content = "0123456789";
  json create{{"filename", "u.txt"},  {"size", 10},          {"sha256", sha256_hex(content)},
              {"mime", "text/plain"}, {"folder_ulid", docs}, {"chunk_size", 1024}};
  Reply created = client->send("POST", "/api/v2/files/uploads", create);
  ASSERT_EQ(created.status, 201u);
  json state = created.body_json()["data"];
  EXPECT_EQ(state["chunk_size_bytes"], 4);
  EXPECT_EQ(state["missing_chunks"], json::parse("[0,1,2]"));
  std::string base = "/api/v2/files/uploads/" + state["upload_id"].get<std::string>();

  // Refers to `base` and does not copy it, so after the reassignment further down it writes to the
  // second session.
  auto put_chunk = [&](int index, const std::string& bytes, const std::string& sha) {
    return client->send("PUT", base + "/chunks/" + std::to_string(index), std::nullopt,
                        {{"content-sha256", sha}, {"content-type", "application/octet-stream"}},
                        bytes);
  };
  // The checksum belongs to other bytes, so the chunk is refused and has to be sent again.
  EXPECT_EQ(put_chunk(0, "0123", sha256_hex("0124")).status, 422u);
  EXPECT_EQ(put_chunk(0, "0123", sha256_hex("0123")).status, 200u);
  // Chunks may arrive out of order; chunk 1 is left open here to test the early completion.
  EXPECT_EQ(put_chunk(2, "89", sha256_hex("89")).status, 200u);
  EXPECT_EQ(client->get(base).body_json()["data"]["missing_chunks"], json::parse("[1]"));
  // Completing with a gap is refused and names the missing chunk, but the session goes on and
  // takes that chunk afterwards.
  Reply early = client->send("POST", base + "/complete");
  EXPECT_EQ(early.status, 422u);
  EXPECT_EQ(early.body_json()["missing_chunks"], json::parse("[1]"));
  EXPECT_EQ(put_chunk(1, "4567", sha256_hex("4567")).status, 200u);

  // Two status requests are to report "pending" before the merge succeeds. The answer to the
  // completion itself is not counted, so the third `get` brings the result.
  quilo->set_merge_outcome(2, true);
  EXPECT_EQ(client->send("POST", base + "/complete").body_json()["data"]["status"], "pending");
  EXPECT_EQ(client->get(base).body_json()["data"]["status"], "pending");
  EXPECT_EQ(client->get(base).body_json()["data"]["status"], "pending");
  json done = client->get(base).body_json()["data"];
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["version_number"], 1);
  std::string item = done["item"]["ulid"];
  EXPECT_EQ(quilo->item(item)->current().content.all(), content);
  EXPECT_EQ(quilo->item(item)->folder_ulid, docs);
  EXPECT_EQ(quilo->change_log().back().type, "item_created");

  // A new version based on an old one becomes a conflict copy.
  quilo->add_version(item, Content::bytes("other"));
  // The item is at version 2 by now and this upload names version 1 as its parent, which makes it
  // stale. Two bytes fit into one chunk.
  json stale{{"filename", "u.txt"},        {"size", 2},
             {"sha256", sha256_hex("ab")}, {"target_item_ulid", item},
             {"parent_version_id", 1},     {"chunk_size", 4}};
  std::string stale_id =
      client->send("POST", "/api/v2/files/uploads", stale).body_json()["data"]["upload_id"];
  base = "/api/v2/files/uploads/" + stale_id;
  put_chunk(0, "ab", sha256_hex("ab"));
  // With no pending answers the completion itself returns the finished state.
  quilo->set_merge_outcome(0, true);
  json conflict = client->send("POST", base + "/complete").body_json()["data"];
  EXPECT_EQ(conflict["status"], "completed");
  EXPECT_EQ(conflict["was_conflict"], true);
  EXPECT_EQ(conflict["original_item_ulid"], item);
  // The suffix goes before the extension, and the original item keeps its own name and identity.
  EXPECT_EQ(conflict["item"]["name"], "u (conflict copy).txt");
}

TEST_F(FakeQuiloTest, FailsAbortsAndExpiresUploadSessions) {
  // Opens a session for a single byte, which makes one chunk, and returns its URL path.
  auto create = [&] {
    json body{{"filename", "f"}, {"size", 1}, {"sha256", sha256_hex("x")}, {"chunk_size", 8}};
    json state = client->send("POST", "/api/v2/files/uploads", body).body_json()["data"];
    std::string base = "/api/v2/files/uploads/" + state["upload_id"].get<std::string>();
    return base;
  };
  // The merge is pending for one status request and then fails with the given code.
  quilo->set_merge_outcome(1, false, "virus_found");
  std::string failing = create();
  client->send("PUT", failing + "/chunks/0", std::nullopt, {{"content-sha256", sha256_hex("x")}},
               "x");
  EXPECT_EQ(client->send("POST", failing + "/complete").body_json()["data"]["status"], "pending");
  EXPECT_EQ(client->get(failing).body_json()["data"]["status"], "pending");
  json failed = client->get(failing).body_json()["data"];
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error_code"], "virus_found");
  // A failed merge leaves no item behind, not even an empty one.
  EXPECT_TRUE(quilo->items().empty());

  std::string aborted = create();
  EXPECT_EQ(client->send("DELETE", aborted).status, 204u);
  // An aborted session is unknown from then on; it does not stay visible in some final state.
  EXPECT_EQ(client->get(aborted).status, 404u);

  std::string expiring = create();
  // Twenty-five hours on the manual clock are past the lifetime of a session, without a real wait.
  clock.advance(std::chrono::hours(25));
  EXPECT_EQ(client->get(expiring).status, 404u);
}

TEST_F(FakeQuiloTest, RendersThumbnailsWithEntityTags) {
  auto item = quilo->add_item("p.jpg", std::nullopt, Content::bytes("img"));
  std::string path = "/api/v2/files/items/" + item + "/thumbnail?stream=1";
  // The 2 is the number of requests answered with 202 while the picture is being rendered, and "3"
  // is their `retry-after`; the third request gets the picture.
  quilo->set_thumbnail(item, Thumbnail{"PNG!", "\"t1\"", "image/png", 2, "3"});
  Reply rendering = client->get(path);
  EXPECT_EQ(rendering.status, 202u);
  EXPECT_EQ(rendering.header("retry-after"), "3");
  client->get(path);
  Reply fresh = client->get(path);
  EXPECT_EQ(fresh.status, 200u);
  EXPECT_EQ(fresh.body, "PNG!");
  EXPECT_EQ(fresh.header("etag"), "\"t1\"");
  EXPECT_EQ(fresh.header("content-type"), "image/png");
  // The tag the client holds is current, so it need not fetch the picture again; the outdated tag
  // below gets the full reply.
  EXPECT_EQ(client->get(path, {{"if-none-match", "\"t1\""}}).status, 304u);
  EXPECT_EQ(client->get(path, {{"if-none-match", "\"t0\""}}).status, 200u);
}

TEST_F(FakeQuiloTest, ReplacesSubscriptionsAndHandsOutWebLoginLinks) {
  auto docs = quilo->add_folder("Docs", std::nullopt);
  // One known folder, the top level written as null, and one unknown folder.
  json body{{"subscriptions",
             {{{"folder_ulid", docs}, {"include_subfolders", true}},
              {{"folder_ulid", nullptr}, {"include_subfolders", false}},
              {{"folder_ulid", "UNKNOWN"}, {"include_subfolders", false}}}}};
  json replaced = client->send("PUT", "/api/v2/sync/subscriptions", body).body_json();
  EXPECT_EQ(replaced["data"].size(), 2u);
  // The unknown folder is reported back and the other two are still stored, so a client must look
  // at "rejected" even when the request succeeds.
  EXPECT_EQ(replaced["rejected"][0]["folder_ulid"], "UNKNOWN");
  EXPECT_EQ(quilo->subscriptions().size(), 2u);

  json login = client->send("POST", "/api/v2/devices/web-login", json{{"redirect", nullptr}})
                   .body_json()["data"];
  EXPECT_THAT(login["login_url"].get<std::string>(), testing::StartsWith(quilo->base_url()));
  // Five minutes after 22:13:20.
  EXPECT_EQ(login["expires_at"], "2023-11-14T22:18:20Z");
  // A null redirect is recorded as an empty string, so that it still counts as one request for a
  // link.
  EXPECT_THAT(quilo->web_login_redirects(), testing::ElementsAre(""));
}

TEST_F(FakeQuiloTest, ServesTheWebPagesAndEachSignInLinkOnce) {
  quilo->set_app_version("2.4.1");
  Reply root = client->get("/");
  EXPECT_EQ(root.status, 200u);
  EXPECT_THAT(root.body, testing::HasSubstr(R"(<meta name="app-version" content="2.4.1">)"));
  EXPECT_EQ(client->get("/app-version").body_json(), json({{"version", "2.4.1"}}));
  EXPECT_THAT(client->get("/signin").body, testing::HasSubstr("anmelden"));

  std::string url = client->send("POST", "/api/v2/devices/web-login", json{{"redirect", nullptr}})
                        .body_json()["data"]["login_url"];
  // The base URL ends in a slash; the -1 keeps it as the first character of the path.
  std::string path = url.substr(quilo->base_url().size() - 1);
  Reply first = client->get(path);
  EXPECT_EQ(first.status, 302u);
  EXPECT_EQ(first.header("location"), "/");
  EXPECT_EQ(client->get(path).status, 410u) << "a sign-in link works once";
  // A link that was not handed out gets the same answer as a used one.
  EXPECT_EQ(client->get("/auth/web-login/NEVER-HANDED-OUT").status, 410u);
}

TEST_F(FakeQuiloTest, SignsTheBrowserInAndMintsSyncTokensFromTheSession) {
  // Has no bearer token, so what it may do rests on the cookie and the CSRF token alone.
  const Client browser(*quilo, std::nullopt);
  Reply signed_out = browser.get("/");
  EXPECT_THAT(signed_out.body, testing::HasSubstr(R"(<html data-quilo-screen="login">)"));
  EXPECT_THAT(signed_out.body, testing::Not(testing::HasSubstr("csrf-token")));

  const json device{{"device_os", "macos"}, {"device_hostname", "mac-1"}, {"app_version", "0.3.0"}};
  // Without a session the answer is 401; a session without the right CSRF token gets 419 further
  // down.
  EXPECT_EQ(browser.send("POST", "/api/v2/devices/sync-token", device).status, 401u);

  const std::string link = quilo->web_login_link();
  Reply entered = browser.get(link.substr(quilo->base_url().size() - 1));
  EXPECT_EQ(entered.status, 302u);
  EXPECT_EQ(entered.header("location"), "/");
  const std::string set_cookie = entered.header("set-cookie").value_or("");
  EXPECT_THAT(set_cookie, testing::HasSubstr("HttpOnly"));
  // Cuts off the attributes after the first semicolon, which a browser does not send back.
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  ASSERT_THAT(cookie, testing::StartsWith("quilo_session="));

  // The foreign cookie in front checks that the session is found among several.
  Reply signed_in = browser.get("/", {{"cookie", "theme=dark; " + cookie}});
  EXPECT_THAT(signed_in.body, testing::HasSubstr(R"(data-quilo-screen="files")"));
  const std::string marker = R"(<meta name="csrf-token" content=")";
  const auto at = signed_in.body.find(marker);
  ASSERT_NE(at, std::string::npos) << signed_in.body;
  // Takes what lies between the end of the marker and the next quotation mark; the length is the
  // position of that mark less the position where the token begins.
  const std::string csrf = signed_in.body.substr(
      at + marker.size(), signed_in.body.find('"', at + marker.size()) - at - marker.size());

  EXPECT_EQ(browser.send("POST", "/api/v2/devices/sync-token", device, {{"cookie", cookie}}).status,
            419u)
      << "no CSRF token";
  // One character appended to the right token is enough for a refusal, so the comparison has to
  // cover the whole value.
  EXPECT_EQ(browser
                .send("POST", "/api/v2/devices/sync-token", device,
                      {{"cookie", cookie}, {"x-csrf-token", csrf + "x"}})
                .status,
            419u);
  // The CSRF token is genuine but the session is not, and the missing session decides: 401, not
  // 419.
  EXPECT_EQ(browser
                .send("POST", "/api/v2/devices/sync-token", device,
                      {{"cookie", "quilo_session=forged"}, {"x-csrf-token", csrf}})
                .status,
            401u);
  Reply minted = browser.send("POST", "/api/v2/devices/sync-token", device,
                              {{"cookie", cookie}, {"x-csrf-token", csrf}});
  ASSERT_EQ(minted.status, 201u) << minted.body;
  const json data = minted.body_json()["data"];
  ASSERT_EQ(quilo->devices().size(), 1u);
  EXPECT_EQ(data["device"]["id"], quilo->devices()[0].id);
  EXPECT_EQ(quilo->devices()[0].device_hostname, "mac-1");
  EXPECT_EQ(data["device"]["scopes"], json({"files:read", "files:write", "files:lock"}));
  // The minted token works against the API.
  const Client device_client(*quilo, data["token"].get<std::string>());
  EXPECT_EQ(device_client.get("/api/v2/sync/cursor").status, 200u);
  // Every request is in the log, the sync-token ones with their CSRF header.
  std::size_t posts = 0;
  for (const auto& request : quilo->requests()) {
    if (request.path == "/api/v2/devices/sync-token") ++posts;
  }
  // One without a session, one without a CSRF token, one with an altered token, one with a forged
  // cookie, and the successful one. Refused requests are logged too.
  EXPECT_EQ(posts, 5u);
  EXPECT_EQ(quilo->requests().back().path, "/api/v2/sync/cursor");
}

// The cookie a reply sets, as a browser would send it back ("name=value").
std::string cookie_of(const Reply& reply) {
  // Without a cookie in the reply the result is an empty string, which the callers' later checks
  // then fail on.
  const std::string set_cookie = reply.header("set-cookie").value_or("");
  return set_cookie.substr(0, set_cookie.find(';'));
}

// Signs a browser in through the sign-in form; its session cookie.
std::string sign_in(const Client& browser, const FakeQuilo::Options& options) {
  // The user and the password go into the form as they are, so they must not contain characters
  // with a meaning there, such as "&", "+" or "%".
  Reply reply = browser.send("POST", "/signin", std::nullopt,
                             {{"content-type", "application/x-www-form-urlencoded"}},
                             "email=" + options.web_user + "&password=" + options.web_password);
  // An EXPECT, because the ASSERT macros return without a value and do not compile in a function
  // that returns one.
  EXPECT_EQ(reply.status, 303u) << reply.body;
  return cookie_of(reply);
}

TEST_F(FakeQuiloTest, TheSignInFormOpensASessionOnlyForTheDemoUser) {
  const Client browser(*quilo, std::nullopt);
  Reply form = browser.get("/signin");
  EXPECT_EQ(form.status, 200u);
  EXPECT_THAT(form.body,
              testing::HasSubstr(R"(<form id="signin" method="post" action="/signin">)"));
  EXPECT_THAT(form.body, testing::Not(testing::HasSubstr("signin-error")));

  const HeaderList form_type{{"content-type", "application/x-www-form-urlencoded"}};
  // A wrong password, an unknown user with the right password, no user at all, and an empty form.
  // They share one message, so the page does not tell which part was wrong.
  for (const std::string& wrong : {std::string("email=demo%40example.com&password=nope"),
                                   std::string("email=a%22%3Cb%40x&password=quilo-demo"),
                                   std::string("password=quilo-demo"), std::string()}) {
    Reply refused = browser.send("POST", "/signin", std::nullopt, form_type, wrong);
    EXPECT_EQ(refused.status, 422u) << wrong;
    EXPECT_THAT(refused.body, testing::HasSubstr("E-Mail-Adresse oder Passwort ist falsch."));
    // A refused sign-in must not open a session.
    EXPECT_FALSE(refused.header("set-cookie").has_value()) << wrong;
  }
  // The address typed is shown again, escaped.
  EXPECT_THAT(browser.send("POST", "/signin", std::nullopt, form_type, "email=a%22%3Cb%40x").body,
              testing::HasSubstr(R"(value="a&quot;&lt;b@x")"));
  EXPECT_TRUE(quilo->devices().empty());

  // The user arrives percent-encoded and has to be decoded before the comparison. The extra field
  // "remember" does not disturb the sign-in.
  Reply accepted = browser.send("POST", "/signin", std::nullopt, form_type,
                                "email=demo%40example.com&password=quilo-demo&remember=on");
  // A 303 makes the browser follow with a GET, so reloading the next page does not send the form
  // again.
  EXPECT_EQ(accepted.status, 303u);
  EXPECT_EQ(accepted.header("location"), "/");
  EXPECT_THAT(accepted.header("set-cookie").value_or(""),
              testing::EndsWith("; Path=/; HttpOnly; SameSite=Lax"));
  const std::string cookie = cookie_of(accepted);
  ASSERT_THAT(cookie, testing::StartsWith("quilo_session="));
  EXPECT_THAT(browser.get("/", {{"cookie", cookie}}).body,
              testing::HasSubstr(R"(<meta name="csrf-token" content="csrf-)"));
  // A signed-in browser is sent on to the web application.
  Reply again = browser.get("/signin", {{"cookie", cookie}});
  // No second form for an open session; the reply leads to the same page as a fresh sign-in.
  EXPECT_EQ(again.status, 303u);
  EXPECT_EQ(again.header("location"), "/");
}

// The fake with a state file, restarted on the same port as a new process
// would be.
class FakeQuiloStateTest : public FakeQuiloTest {
 protected:
  // Replaces the base version, so that the first fake already writes to the state file.
  void SetUp() override { start(options()); }

  FakeQuilo::Options options() const {
    FakeQuilo::Options options;
    options.state_file = folder / "state.json";
    if (quilo) options.port = quilo->port();
    return options;
  }
  void restart() {
    // The old fake is ended before the new one starts, unlike in a plain `start`, so no two fakes
    // share the state file and what the new one knows comes from that file.
    quilo->stop();
    quilo.reset();
    start(options());
  }

  // Everything a client of the service can see, as the service answers it.
  std::vector<std::string> answers(const std::string& cookie, const std::string& token) const {
    // The token and the cookie come from the caller because they were issued before the restart
    // and must still be valid after it.
    const Client api(*quilo, token);
    std::vector<std::string> seen;
    // Puts the status before the body, so that two answers with equal bodies but different
    // statuses do not compare equal.
    const auto keep = [&](const Reply& reply) {
      seen.push_back(std::to_string(reply.status) + " " + reply.body);
    };
    keep(api.get("/api/v2/files/folders"));
    for (const auto& folder : quilo->folders()) {
      keep(api.get("/api/v2/files/folders/" + folder.ulid + "/items"));
    }
    for (const auto& item : quilo->items()) {
      keep(api.get("/api/v2/files/items/" + item.ulid));
      keep(api.get("/api/v2/files/items/" + item.ulid + "/versions"));
      keep(api.get("/api/v2/files/items/" + item.ulid + "/download"));
    }
    keep(api.get("/api/v2/sync/changes?since=0"));
    keep(api.get("/api/v2/sync/cursor"));
    // The start page shows whether the session survived, including its CSRF token, which is part
    // of the page.
    keep(Client(*quilo, std::nullopt).get("/", {{"cookie", cookie}}));
    // Subscriptions and devices are read through the C++ calls and gathered in one JSON text; "-"
    // stands for the top level, which has no identifier.
    json kept = json::array();
    for (const auto& s : quilo->subscriptions()) {
      kept.push_back({s.folder_ulid.value_or("-"), s.include_subfolders});
    }
    for (const auto& d : quilo->devices()) {
      kept.push_back({d.id, d.name, d.device_os, d.device_hostname, d.app_version, d.token});
    }
    seen.push_back(kept.dump());
    return seen;
  }

  zavo_fs::testing::TempFolder folder;
};

TEST_F(FakeQuiloStateTest, ARestartedFakeAnswersExactlyAsBefore) {
  // There was no state file when `SetUp` started this fake, so it began empty.
  EXPECT_FALSE(quilo->restored());
  quilo->seed_sample_tree(7, 4096);
  quilo->add_pairing_code("111111");
  const Client browser(*quilo, std::nullopt);
  const std::string cookie = sign_in(browser, options());
  std::string token = quilo->token();

  // A change to the service and the name it has in failure messages.
  struct Step {
    std::string name;
    std::function<void()> apply;
  };
  // The steps build on each other: the later ones run against the fake restored after the one
  // before. They reach the fake through the fixture and so see the current one.
  const std::vector<Step> steps = {
      {"after pairing",
       [&] {
         Reply paired = Client(*quilo, std::nullopt)
                            .send("POST", "/api/v2/devices/pair",
                                  json{{"code", "111111"},
                                       {"device_os", "linux"},
                                       {"device_hostname", "box"},
                                       {"app_version", "0.3.0"}});
         // Inside a lambda this leaves just the step; the loop below goes on with its comparison.
         ASSERT_EQ(paired.status, 201u) << paired.body;
         // From here on the paired device's token is used, by the later steps as well as by the
         // comparison, so a lost token would show as 401.
         token = paired.body_json()["data"]["token"];
       }},
      {"after a change on the server",
       [&] {
         const auto docs = quilo->add_folder("Docs", std::nullopt);
         // The explicit length keeps the zero byte, which would otherwise end the string. The
         // second byte is not valid UTF-8 and so cannot stand in JSON text as it is.
         const auto item = quilo->add_item("b.bin", docs, Content::bytes(std::string("\0\xff", 2)));
         quilo->rename_item(item, "c.bin");
         Reply created =
             Client(*quilo, token)
                 .send("POST", "/api/v2/files/folders", json{{"name", "By the device"}});
         ASSERT_EQ(created.status, 201u) << created.body;
       }},
      {"after a subscription",
       [&] {
         const json body{
             {"subscriptions", {{{"folder_ulid", nullptr}, {"include_subfolders", true}}}}};
         ASSERT_EQ(Client(*quilo, token).send("PUT", "/api/v2/sync/subscriptions", body).status,
                   200u);
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.apply();
    // Collected from the running fake before it is stopped, and compared with the same questions
    // to its successor.
    const auto before = answers(cookie, token);
    restart();
    EXPECT_TRUE(quilo->restored());
    EXPECT_EQ(answers(cookie, token), before);
  }
  // New records never reuse an identifier of the restored ones.
  const auto fresh = quilo->add_folder("Fresh", std::nullopt);
  const auto folders = quilo->folders();
  // Three folders of the sample tree, "Docs", "By the device" and "Fresh".
  EXPECT_EQ(folders.size(), 6u);
  EXPECT_EQ(std::count_if(folders.begin(), folders.end(),
                          [&](const Folder& f) { return f.ulid == fresh; }),
            1);
  // A used pairing code stays used.
  EXPECT_EQ(Client(*quilo, std::nullopt)
                .send("POST", "/api/v2/devices/pair",
                      json{{"code", "111111"},
                           {"device_os", "linux"},
                           {"device_hostname", "box"},
                           {"app_version", "0.3.0"}})
                .status,
            422u);
  // The temporary file has been renamed over the state file, so none is left beside it.
  EXPECT_FALSE(std::filesystem::exists(folder / "state.json.tmp"));
}

TEST_F(FakeQuiloStateTest, AFileItCannotReadFailsTheStartAndIsLeftAsItIs) {
  // Ends the fake from `SetUp` first, so that it cannot write the file this test is about to fill.
  quilo->stop();
  quilo.reset();
  // JSON that breaks off, an unknown format number, a document that is not an object, and a field
  // of the wrong type.
  for (const std::string& bad :
       {std::string("{\"format\": 1, \"folders\": ["), std::string("{\"format\": 99}"),
        std::string("[]"), std::string("{\"format\": 1, \"ulid_counter\": \"x\"}")}) {
    zavo_fs::testing::write_file(folder / "state.json", bad);
    auto started = FakeQuilo::start(options());
    ASSERT_FALSE(started) << bad;
    EXPECT_THAT(started.error().full_text(),
                testing::StartsWith("state file " + (folder / "state.json").string() + ": "));
    std::ifstream in(folder / "state.json", std::ios::binary);
    std::stringstream kept;
    kept << in.rdbuf();
    // A failed start must not overwrite the file with an empty state, or what could still be
    // recovered from it would be lost.
    EXPECT_EQ(kept.str(), bad);
  }
  std::filesystem::remove(folder / "state.json");
  // A directory of that name exists but cannot be read as a file. That has to be an error and not
  // count as a missing file, which would start an empty fake.
  std::filesystem::create_directory(folder / "state.json");
  auto unreadable = FakeQuilo::start(options());
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().full_text(), testing::HasSubstr((folder / "state.json").string()));
}

TEST_F(FakeQuiloTest, InjectsFaultsAndLimitsRequests) {
  auto item = quilo->add_item("f.txt", std::nullopt, Content::bytes("0123456789"));
  std::string path = "/api/v2/files/items/" + item;
  // Limited to DELETE, so other methods on the same path are served as usual.
  quilo->inject(Fault{.method = "DELETE", .path_prefix = path, .status = 500u, .body = "boom"});
  Reply failed = client->send("DELETE", path);
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, "boom");
  EXPECT_TRUE(quilo->item(item)) << "a replaced reply changes nothing";

  // The connection ends after four of the ten bytes, which the client sees as an incomplete body.
  quilo->inject(Fault{.path_prefix = path + "/download", .cut_after = 4});
  Reply cut = client->get(path + "/download?stream=1");
  EXPECT_FALSE(cut.complete);
  EXPECT_EQ(client->get(path + "/download?stream=1").body, "0123456789") << "used up";

  // Lets two matching requests through and strikes the third; as it strikes once, the fourth is
  // served again.
  quilo->inject(Fault{.path_prefix = path, .pass_first = 2, .status = 503u});
  EXPECT_EQ(client->get(path).status, 200u);
  EXPECT_EQ(client->get(path).status, 200u);
  EXPECT_EQ(client->get(path).status, 503u) << "the third matching request";
  EXPECT_EQ(client->get(path).status, 200u);

  // One request is allowed, and the next gets 429 with the given 30 seconds, until the limit is
  // cleared.
  quilo->limit_requests(1, 30);
  EXPECT_EQ(client->get(path).status, 200u);
  Reply limited = client->get(path);
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.header("retry-after"), "30");
  quilo->clear_request_limit();
  EXPECT_EQ(client->get(path).status, 200u);

  auto log = quilo->requests();
  // The C++ calls that filled the fake are not requests, so the log begins with the DELETE.
  EXPECT_EQ(log.front().method, "DELETE");
  EXPECT_EQ(log.front().header("authorization"), "Bearer test-token");
  // The second request was the download that was cut; the query is stored without its "?".
  EXPECT_EQ(log[1].query, "stream=1");
}

// Requests that arrive at once are handled in the order of the request log,
// so "the n-th matching request" names the n-th one in requests().
TEST_F(FakeQuiloTest, AFaultStrikesTheNthMatchingRequestOfTheLogWhenManyArriveAtOnce) {
  std::vector<std::string> paths;
  for (int i = 0; i < 24; ++i) {
    paths.push_back("/api/v2/files/items/" +
                    quilo->add_item("f" + std::to_string(i), std::nullopt, Content::bytes("x")));
  }
  // Nine requests pass and the next two are struck: with indexes from 0, numbers 9 and 10 of the
  // log.
  quilo->inject(
      Fault{.path_prefix = "/api/v2/files/items/", .times = 2, .pass_first = 9, .status = 503u});
  // Sized in advance so that each thread writes to its own element; no lock is needed and nothing
  // is reallocated.
  std::vector<unsigned> statuses(paths.size());
  {
    // The threads join at the end of this block, so the statuses are complete before they are
    // read.
    std::vector<std::jthread> senders;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      senders.emplace_back([&, i] { statuses[i] = client->get(paths[i]).status; });
    }
  }
  const auto log = quilo->requests();
  ASSERT_EQ(log.size(), paths.size());
  for (std::size_t n = 0; n < log.size(); ++n) {
    // The log is in order of arrival, the statuses in order of sending. The paths differ from each
    // other, so the path leads back to the sender's index.
    const auto sent = std::find(paths.begin(), paths.end(), log[n].path) - paths.begin();
    EXPECT_EQ(statuses[static_cast<std::size_t>(sent)], n == 9 || n == 10 ? 503u : 200u)
        << "request " << n << " of the log";
  }
}

// A ULID from outside must not be able to reach another route: an encoded
// slash stays inside its one path segment.
TEST_F(FakeQuiloTest, AnEncodedSlashStaysInsideItsSegment) {
  auto item = quilo->add_item("f.txt", std::nullopt, Content::bytes("x"));
  // The segment decodes to the ULID followed by "/versions", which names no item; a split after
  // decoding would have reached the list of versions.
  EXPECT_EQ(client->get("/api/v2/files/items/" + item + "%2Fversions").status, 404u);
  EXPECT_EQ(client->send("DELETE", "/api/v2/files/items/" + item + "%2Flock").status, 404u);
  // The DELETE with the encoded slash has not reached the item itself either.
  EXPECT_TRUE(quilo->item(item));
}

}  // namespace
