/*
 * Drives an ApiClient over HTTP against a FakeQuilo service and checks both ends of the exchange.
 * Tests build a Fixture, which starts the fake, seeds two folders and one item, and then clears
 * the request log. A call through the client is then judged by its returned record or typed error,
 * by the request the fake logged, or by the state left in the fake. Faults injected into the fake
 * stand in for replies it would not give by itself, such as redirects, cut bodies and unreadable
 * records. Within a test the steps share one fake, so later checks depend on what earlier calls
 * changed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "zavo_api/client.hpp"
#include "zavo_testing/fake_quilo.hpp"

namespace zavo_api::client {
namespace {

using zavo_core::error::Error;
using zavo_testing::quilo::Actor;
using zavo_testing::quilo::Content;
using zavo_testing::quilo::FakeQuilo;
using zavo_testing::quilo::Fault;
using zavo_testing::quilo::RangeMode;

// A fake service with a small tree, and a client holding its token.
struct Fixture {
  // The client needs the address and token of a running service, so the fake starts in the first
  // initializer. Docs is added before Sub and the item because both take its ULID as their parent.
  explicit Fixture(FakeQuilo::Options options = {})
      : quilo(FakeQuilo::start(options).value()),
        client(ApiClient::create(quilo->base_url(), quilo->token()).value()) {
    docs = quilo->add_folder("Docs", std::nullopt);
    sub = quilo->add_folder("Sub", docs);
    item = quilo->add_item("a.txt", docs, Content::bytes("hello"), "text/plain");
    // Empties the log last, so that it holds nothing from before the test body and a count of one
    // means one client call sent one request.
    quilo->clear_requests();
  }
  // Copies the fake's log into the fixture and returns a reference into that copy. The next call
  // replaces the copy, so a reference kept across it dangles. At least one request must have been
  // logged, since back() on an empty vector is undefined.
  const zavo_testing::Request& last_request() {
    log = quilo->requests();
    return log.back();
  }

  // Must stay declared before client: members are initialized in declaration order, and the
  // client's initializer reads from this one. Destruction runs the other way, so the client goes
  // before the service it talks to.
  std::unique_ptr<FakeQuilo> quilo;
  ApiClient client;
  std::string docs, sub, item;
  std::vector<zavo_testing::Request> log;
};

// Dereferences without a check, so the chain must hold a typed error. Callers first assert that
// the result failed.
const Error& typed(const zavo_core::ErrorChain& chain) { return *chain.typed(); }

// Accepts successes too, so it can be streamed into an assertion whichever way the result went.
template <class T>
std::string error_text(const Result<T>& result) {
  return result ? "success" : typed(result.error()).debug();
}

// Every operation sends exactly the request its table row names.
TEST(FileEndpoints, SendExactlyTheirRequests) {
  // One row pairs a call with the request it must produce. The call and the path are functions of
  // the fixture because the ULIDs they need exist only once that row's fixture has been built.
  struct Case {
    std::string name;
    std::function<Result<void>(Fixture&)> call;
    std::function<std::string(const Fixture&)> path;
    std::string method;
    std::string query;
    std::optional<std::string> body;  // none: no body and no content type
  };
  // Drops the value and keeps the error, so that operations returning different records fit the
  // one function type in Case. Deletions and unlock_item already return Result<void> and go
  // without it.
  const auto ok = [](auto result) -> Result<void> {
    if (!result) return zavo_core::fail(result.error());
    return {};
  };
  // These two build the paths that several rows share. Other rows capture items by reference and
  // append to it, for example "/lock", so it has to outlive the table.
  const auto items = [](const Fixture& f) { return "/api/v2/files/items/" + f.item; };
  const auto folders = [](const Fixture& f) { return "/api/v2/files/folders/" + f.sub; };
  // The rows also fix how absent arguments are written: an argument that is not given leaves its
  // member out, down to a body of "{}", while a missing parent for create_folder is written as
  // null.
  const std::vector<Case> cases = {
      {"folder_tree", [&](Fixture& f) { return ok(f.client.folder_tree()); },
       [](const Fixture&) { return "/api/v2/files/folders"; }, "GET", "", std::nullopt},
      {"folder_items", [&](Fixture& f) { return ok(f.client.folder_items(f.docs, 2, 100)); },
       [](const Fixture& f) { return "/api/v2/files/folders/" + f.docs + "/items"; }, "GET",
       "page=2&limit=100", std::nullopt},
      {"create_folder at the top",
       [&](Fixture& f) { return ok(f.client.create_folder("New", std::nullopt)); },
       [](const Fixture&) { return "/api/v2/files/folders"; }, "POST", "",
       R"({"name":"New","parent_ulid":null})"},
      {"create_folder inside", [&](Fixture& f) { return ok(f.client.create_folder("N", f.docs)); },
       [](const Fixture&) { return "/api/v2/files/folders"; }, "POST", "", "docs-parent"},
      {"update_folder name only",
       [&](Fixture& f) { return ok(f.client.update_folder(f.sub, "R", std::nullopt)); }, folders,
       "PATCH", "", R"({"name":"R"})"},
      {"update_folder to the top",
       [&](Fixture& f) {
         // Moving to the top sends an explicit null. That differs from passing no target, which
         // leaves parent_ulid out and so asks for no move.
         return ok(f.client.update_folder(f.sub, std::nullopt, MoveTarget::top()));
       },
       folders, "PATCH", "", R"({"parent_ulid":null})"},
      {"update_folder nothing",
       [&](Fixture& f) { return ok(f.client.update_folder(f.sub, std::nullopt, std::nullopt)); },
       folders, "PATCH", "", "{}"},
      {"delete_folder", [&](Fixture& f) { return f.client.delete_folder(f.sub); }, folders,
       "DELETE", "", std::nullopt},
      {"get_item", [&](Fixture& f) { return ok(f.client.get_item(f.item)); }, items, "GET", "",
       std::nullopt},
      {"update_item to the top",
       [&](Fixture& f) {
         // The same target type goes out under another member name for items: folder_ulid here,
         // parent_ulid for folders.
         return ok(f.client.update_item(f.item, std::nullopt, MoveTarget::top()));
       },
       items, "PATCH", "", R"({"folder_ulid":null})"},
      {"update_item nothing",
       [&](Fixture& f) { return ok(f.client.update_item(f.item, std::nullopt, std::nullopt)); },
       items, "PATCH", "", "{}"},
      {"update_item both",
       [&](Fixture& f) {
         return ok(f.client.update_item(f.item, "b.txt", MoveTarget::into(f.sub)));
       },
       items, "PATCH", "", "name-and-sub"},
      {"delete_item", [&](Fixture& f) { return f.client.delete_item(f.item); }, items, "DELETE", "",
       std::nullopt},
      {"item_versions", [&](Fixture& f) { return ok(f.client.item_versions(f.item)); },
       [&](const Fixture& f) { return items(f) + "/versions"; }, "GET", "", std::nullopt},
      {"lock_item 900", [&](Fixture& f) { return ok(f.client.lock_item(f.item, 900)); },
       [&](const Fixture& f) { return items(f) + "/lock"; }, "POST", "", R"({"ttl_seconds":900})"},
      {"lock_item without a duration",
       [&](Fixture& f) { return ok(f.client.lock_item(f.item, std::nullopt)); },
       [&](const Fixture& f) { return items(f) + "/lock"; }, "POST", "", "{}"},
      {"unlock_item", [&](Fixture& f) { return f.client.unlock_item(f.item); },
       [&](const Fixture& f) { return items(f) + "/lock"; }, "DELETE", "", std::nullopt},
      {"items_batch empty", [&](Fixture& f) { return ok(f.client.items_batch({})); },
       [](const Fixture&) { return "/api/v2/files/items/batch"; }, "POST", "", R"({"ids":[]})"},
      {"download", [&](Fixture& f) { return ok(f.client.download(f.item, BodySink{})); },
       [&](const Fixture& f) { return items(f) + "/download"; }, "GET", "stream=1", std::nullopt},
      {"download_from 0", [&](Fixture& f) { return ok(f.client.download_from(f.item, 0, {})); },
       [&](const Fixture& f) { return items(f) + "/download"; }, "GET", "stream=1", std::nullopt},
  };
  for (const Case& c : cases) {
    // A new service for each row keeps deletions, moves and locks from leaking into the next one,
    // and starts the log empty.
    Fixture f;
    auto result = c.call(f);
    ASSERT_TRUE(result) << c.name << ": " << error_text(result);
    const auto& request = f.last_request();
    // Reads the copy that last_request() has just taken, so this check must come after that call.
    // One entry rules out retries and extra lookups.
    EXPECT_EQ(f.log.size(), 1u) << c.name;
    EXPECT_EQ(request.method, c.method) << c.name;
    EXPECT_EQ(request.path, c.path(f)) << c.name;
    EXPECT_EQ(request.query, c.query) << c.name;
    EXPECT_EQ(request.header("accept"), "application/json") << c.name;
    EXPECT_EQ(request.header("user-agent"), "quilo-connect-desktop/0.3.0") << c.name;
    EXPECT_EQ(request.header("authorization"), "Bearer test-token") << c.name;
    // Holds for download_from with offset 0 as well: starting at the first byte is sent as a plain
    // download without a range.
    EXPECT_FALSE(request.header("range")) << c.name;
    std::optional<std::string> body = c.body;
    // Two rows carry a marker instead of a body, because their JSON contains a ULID not known when
    // the table was written. The marker is swapped for the real text here, before the comparison.
    if (body == "docs-parent") body = R"({"name":"N","parent_ulid":")" + f.docs + R"("})";
    if (body == "name-and-sub") body = R"({"name":"b.txt","folder_ulid":")" + f.sub + R"("})";
    if (body) {
      EXPECT_EQ(request.body, *body) << c.name;
      EXPECT_EQ(request.header("content-type"), "application/json") << c.name;
    } else {
      EXPECT_EQ(request.body, "") << c.name;
      EXPECT_FALSE(request.header("content-type")) << c.name;
    }
  }
}

// One item is carried through renaming, a second version, a lock and its release, and finally
// deletion, so the order of the blocks matters.
TEST(FileEndpoints, ReadTheRecordsTheServerSends) {
  Fixture f;
  auto tree = f.client.folder_tree();
  ASSERT_TRUE(tree) << error_text(tree);
  ASSERT_EQ(tree->size(), 1u);
  EXPECT_EQ((*tree)[0].ulid, f.docs);
  EXPECT_TRUE((*tree)[0].has_children);
  ASSERT_EQ((*tree)[0].children.size(), 1u);
  EXPECT_EQ((*tree)[0].children[0].name, "Sub");

  // With a.txt this makes three items. At two per page, the second page holds the single item "c".
  for (const char* name : {"b", "c"}) f.quilo->add_item(name, f.docs, Content::bytes(name));
  auto page = f.client.folder_items(f.docs, 2, 2);
  ASSERT_TRUE(page) << error_text(page);
  ASSERT_EQ(page->data.size(), 1u);
  EXPECT_EQ(page->data[0].name, "c");
  // The numbers are current page, last page, page size and total: three items at two per page end
  // on page 2.
  EXPECT_EQ(page->meta, (records::PageMeta{2, 2, 2, 3}));

  auto created = f.client.create_folder("New", f.docs);
  ASSERT_TRUE(created) << error_text(created);
  EXPECT_EQ(created->parent_ulid, f.docs);
  EXPECT_TRUE(f.quilo->folder(created->ulid));

  auto moved = f.client.update_item(f.item, "b.txt", MoveTarget::top());
  ASSERT_TRUE(moved) << error_text(moved);
  EXPECT_EQ(moved->name, "b.txt");
  EXPECT_EQ(moved->folder_ulid, std::nullopt);
  EXPECT_EQ(moved->size_bytes, 5);
  // Asks the fake directly, so the move is proven on the server's side and not merely echoed in
  // the reply.
  EXPECT_EQ(f.quilo->item(f.item)->folder_ulid, std::nullopt);

  f.quilo->add_version(f.item, Content::bytes("hello again"));
  auto versions = f.client.item_versions(f.item);
  ASSERT_TRUE(versions) << error_text(versions);
  ASSERT_EQ(versions->size(), 2u);
  // Versions come newest first: the added content is number 2 and current, and the entry after it
  // still has the hash of the original "hello".
  EXPECT_EQ((*versions)[0].version_number, 2);
  EXPECT_TRUE((*versions)[0].is_current);
  EXPECT_EQ((*versions)[1].sha256, zavo_testing::quilo::sha256_hex("hello"));

  auto lock = f.client.lock_item(f.item, 900);
  ASSERT_TRUE(lock) << error_text(lock);
  EXPECT_TRUE(lock->is_own);
  // Subtracts two times from the same reply, so the check does not depend on how long the test
  // takes.
  EXPECT_EQ(lock->expires_at - *lock->locked_at, std::chrono::seconds(900));
  EXPECT_TRUE(f.client.unlock_item(f.item));
  EXPECT_FALSE(f.quilo->active_lock(f.item));

  // An unknown ULID is left out of the reply without failing the batch: two are sent, in the order
  // given, and one record returns.
  std::vector<std::string> ids = {"01GONE0000000000000000000", f.item};
  auto batch = f.client.items_batch(ids);
  ASSERT_TRUE(batch) << error_text(batch);
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].ulid, f.item);
  EXPECT_EQ(f.last_request().body, R"({"ids":["01GONE0000000000000000000",")" + f.item + R"("]})");

  ASSERT_TRUE(f.client.delete_item(f.item));
  EXPECT_FALSE(f.quilo->item(f.item));
  // Deleting Docs takes Sub with it, which is why no folder is left.
  ASSERT_TRUE(f.client.delete_folder(f.docs));
  EXPECT_TRUE(f.quilo->folders().empty());
}

TEST(FileEndpoints, MapTheServersRefusals) {
  // A lock conflict may arrive as either status, and both must become the same Locked error
  // carrying the holder's id, 42.
  for (unsigned conflict_status : {423u, 409u}) {
    FakeQuilo::Options options;
    options.lock_conflict_status = conflict_status;
    Fixture f(options);
    // Places the lock straight in the fake under another actor, so the client meets it as someone
    // else's.
    f.quilo->lock_item(f.item, Actor{42, "Bo"}, std::chrono::seconds(60));
    auto lock = f.client.lock_item(f.item, 900);
    ASSERT_FALSE(lock);
    EXPECT_EQ(typed(lock.error()), Error(Error::Locked{42})) << conflict_status;
    auto deleted = f.client.delete_item(f.item);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(typed(deleted.error()), Error(Error::Locked{42})) << conflict_status;
  }

  Fixture f;
  auto missing = f.client.get_item("01GONE0000000000000000000");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(typed(missing.error()).is<Error::NotFound>());
  // A non-zero offset takes the ranged path, where a refusal must be mapped just as it is for a
  // plain request.
  auto gone = f.client.download_from("01GONE0000000000000000000", 10, {});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(typed(gone.error()).is<Error::NotFound>());

  // A server without the batch endpoint.
  f.quilo->inject(Fault{.path_prefix = "/api/v2/files/items/batch", .status = 404u});
  std::vector<std::string> ids = {f.item};
  auto batch = f.client.items_batch(ids);
  ASSERT_FALSE(batch);
  EXPECT_TRUE(typed(batch.error()).is<Error::NotFound>());

  auto stranger = ApiClient::create(f.quilo->base_url(), "wrong").value();
  auto refused = stranger.folder_tree();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(typed(refused.error()).is<Error::Unauthorized>());

  // The status says success but the record holds nothing except a ULID. A success whose body
  // cannot be read as a folder is a Json error, not a half-filled record.
  f.quilo->inject(Fault{.method = "PATCH", .status = 200u, .body = R"({"data":{"ulid":"x"}})"});
  auto unreadable = f.client.update_folder(f.sub, "R", std::nullopt);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(typed(unreadable.error()).is<Error::Json>());
}

// A redirect that is not followed must not pass for a deletion, an unlock or
// a download.
TEST(FileEndpoints, TreatUnfollowedRedirectsAsFailures) {
  Fixture f;
  const zavo_testing::HeaderList elsewhere = {{"location", "https://elsewhere.example/x"}};
  // Three uses cover the deletion, the unlock and the download below, in that order. Adding
  // another request between them would shift which call meets the redirect.
  f.quilo->inject(Fault{.times = 3, .status = 302u, .body = "moved", .headers = elsewhere});
  auto deleted = f.client.delete_item(f.item);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(typed(deleted.error()), Error(Error::Api{302, "moved"}));
  EXPECT_FALSE(f.client.unlock_item(f.item));

  // Either callback raises the flag, so the check below proves that neither the head nor the body
  // of a refused download reaches the sink.
  bool sink_used = false;
  BodySink sink{[&](const ReplyHead&) -> Result<void> {
                  sink_used = true;
                  return {};
                },
                [&](std::span<const char>) -> Result<void> {
                  sink_used = true;
                  return {};
                }};
  auto download = f.client.download(f.item, sink);
  ASSERT_FALSE(download);
  EXPECT_TRUE(typed(download.error()).is<Error::Api>());
  EXPECT_EQ(typed(download.error()).get_if<Error::Api>()->status, 302);
  EXPECT_FALSE(sink_used);
  EXPECT_TRUE(f.quilo->item(f.item)) << "nothing was deleted";

  // A success's body is not looked at, whatever it holds.
  f.quilo->inject(Fault{.method = "DELETE", .status = 200u, .body = "<html>not json"});
  EXPECT_TRUE(f.client.delete_item(f.item));
}

TEST(FileEndpoints, DownloadStreamsInPiecesAndResumesByRange) {
  Fixture f;
  // Three mebibytes and five bytes, 3145733 in all: large enough to arrive in several pieces, and
  // not a round multiple of a mebibyte.
  constexpr std::uint64_t kSize = 3 * 1024 * 1024 + 5;
  auto big = f.quilo->add_item("big.bin", f.docs, Content::generated(kSize, 77));
  const Content content = f.quilo->item(big)->current().content;

  // The sink captures these by reference and serves all four downloads. The text is cleared before
  // each later download, while heads keeps growing until it is checked.
  std::string received;
  int pieces = 0;
  std::vector<unsigned> heads;
  BodySink sink{[&](const ReplyHead& head) -> Result<void> {
                  heads.push_back(head.status);
                  return {};
                },
                [&](std::span<const char> bytes) -> Result<void> {
                  received.append(bytes.data(), bytes.size());
                  ++pieces;
                  return {};
                }};
  auto whole = f.client.download(big, sink);
  ASSERT_TRUE(whole) << error_text(whole);
  EXPECT_EQ(whole->status, 200u);
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(received.size(), kSize);
  EXPECT_EQ(zavo_testing::quilo::sha256_hex(received), content.sha256());

  received.clear();
  f.quilo->clear_requests();
  auto resumed = f.client.download_from(big, 1048576, sink);
  ASSERT_TRUE(resumed) << error_text(resumed);
  EXPECT_EQ(f.last_request().header("range"), "bytes=1048576-");
  EXPECT_EQ(f.last_request().query, "stream=1");
  EXPECT_EQ(resumed->status, 206u);
  // The last position is inclusive, so the header reads "bytes 1048576-3145732/3145733".
  EXPECT_EQ(resumed->header("content-range"),
            "bytes 1048576-" + std::to_string(kSize - 1) + "/" + std::to_string(kSize));
  EXPECT_EQ(received, content.slice(1048576, kSize));
  // The head callback ran once per download, first for the whole file and then for the resumed
  // part.
  EXPECT_THAT(heads, testing::ElementsAre(200u, 206u));

  // A server that ignores the range sends everything with 200; the caller
  // sees that in the head and starts over.
  f.quilo->set_range_mode(RangeMode::Ignore);
  received.clear();
  auto ignored = f.client.download_from(big, 1048576, sink);
  ASSERT_TRUE(ignored) << error_text(ignored);
  EXPECT_EQ(ignored->status, 200u);
  EXPECT_EQ(received.size(), kSize);

  // A body cut off halfway is a transport failure, not a short success.
  f.quilo->inject(Fault{.path_prefix = "/api/v2/files/items/" + big, .cut_after = 1000});
  received.clear();
  auto cut = f.client.download(big, sink);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(typed(cut.error()).is<Error::Network>()) << error_text(cut);
}

// A ULID that holds "/", "." or "?" stays one path segment: it can neither
// reach another endpoint nor add a query.
TEST(FileEndpoints, UlidsCannotChangeTheRequestedPath) {
  Fixture f;
  // The values try dot segments, a slash leading to the lock endpoint, a query, and a space with
  // an already escaped slash. The last one must keep its "%2F" as literal text, so the percent
  // sign itself needs escaping.
  for (const std::string& hostile :
       std::vector<std::string>{"../folders", f.item + "/lock", f.item + "?x=1", "..", "a b%2F"}) {
    f.quilo->clear_requests();
    auto deleted = f.client.delete_item(hostile);
    ASSERT_FALSE(deleted) << hostile;
    EXPECT_TRUE(typed(deleted.error()).is<Error::NotFound>()) << hostile;
    const auto& request = f.last_request();
    EXPECT_EQ(request.query, "") << hostile;
    // Exactly five segments, the last equal to the given text, show that nothing in it was split
    // off, resolved or decoded twice.
    EXPECT_THAT(request.path_segments(),
                testing::ElementsAre("api", "v2", "files", "items", hostile));
  }
  // The attempts left the item and both folders in place.
  EXPECT_TRUE(f.quilo->item(f.item));
  EXPECT_EQ(f.quilo->folders().size(), 2u);
}

}  // namespace
}  // namespace zavo_api::client
