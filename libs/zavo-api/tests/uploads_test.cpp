// Upload sessions against the fake Quilo service on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "temp_folder.hpp"
#include "zavo_api/chunked.hpp"
#include "zavo_api/client.hpp"
#include "zavo_core/time.hpp"
#include "zavo_testing/fake_quilo.hpp"

namespace zavo_api::client {
namespace {

using namespace std::chrono_literals;
using records::UploadState;
using zavo_core::error::Error;
using zavo_core::time::ManualClock;
using zavo_fs::testing::TempFolder;
using zavo_fs::testing::write_file;
using zavo_testing::quilo::Content;
using zavo_testing::quilo::FakeQuilo;
using zavo_testing::quilo::Fault;

// Runs the upload half of the API client against an in-process server and checks both what the
// client returns and which requests arrived. The session tests follow one path: create a session,
// send chunks by index, complete it, then wait for the merge, with the state returned by one call
// feeding the next. Each test that needs a server starts its own, so no recorded requests or
// injected faults carry over. Merge waits run on a manual clock that moves only when the client
// sleeps, so long time-outs cost no real time and sleeps can be counted exactly. The constant
// below has the length of a SHA-256 in hex and is used only where no content has to match it.
const std::string kSha(64, 'a');

struct Service {
  explicit Service(FakeQuilo::Options options = {}) {
    quilo = FakeQuilo::start(std::move(options)).value();
    // The server must be running first, because its address and token are inputs to the client.
    client = ApiClient::create(quilo->base_url(), quilo->token()).value();
  }
  // The requests of one method whose path begins with `prefix`.
  [[nodiscard]] std::vector<zavo_testing::Request> requests(std::string_view method,
                                                            std::string_view prefix) const {
    std::vector<zavo_testing::Request> out;
    for (auto& r : quilo->requests()) {
      // Matches are copied in the order the server lists them, so tests can rely on index 0 being
      // the earliest match.
      if (r.method == method && r.path.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
  // Members are destroyed in reverse order, so the client goes before the server it talks to.
  std::unique_ptr<FakeQuilo> quilo;
  std::optional<ApiClient> client;
};

// Time passes only when the merge wait sleeps.
struct FakePacing {
  ManualClock clock;
  int sleeps = 0;
  [[nodiscard]] MergePacing pacing() {
    // The result holds a pointer to `clock` and a lambda over `this`, so this object must stay in
    // place and outlive every wait that uses it.
    return MergePacing{.clock = &clock,
                       .sleep = [this](std::chrono::nanoseconds d, std::stop_token) {
                         clock.advance(d);
                         ++sleeps;
                         // True means the full time was slept; the stop test below returns false
                         // to end a wait.
                         return true;
                       }};
  }
};

// The result refers into `chain`, so it must not be kept longer than the error it came from. A
// chain without a typed error fails the test and yields a static placeholder, which lets the
// caller go on without a null pointer.
const Error& typed(const zavo_core::ErrorChain& chain) {
  const Error* e = chain.typed();
  EXPECT_NE(e, nullptr) << chain.text();
  static const Error none = Error::other("no typed error");
  return e ? *e : none;
}

TEST(CreateUploadRequest, WritesPresentKeysInTheirFixedOrder) {
  struct Case {
    CreateUploadRequest request;
    std::string json;
  };
  // The cases cover optional keys all absent, all present and partly present. The last one also
  // shows that the writer does not judge values: negative numbers pass through, an empty sha256 is
  // still written, and quotes are escaped.
  const Case cases[] = {
      {{.filename = "a.txt", .size = 3, .sha256 = "ab", .chunk_size = 8},
       R"({"filename":"a.txt","size":3,"sha256":"ab","chunk_size":8})"},
      {{.filename = "b.pdf",
        .size = 0,
        .sha256 = "cd",
        .mime = "application/pdf",
        .folder_ulid = "F1",
        .target_item_ulid = "I1",
        .parent_version_id = 7,
        .chunk_size = 1024},
       R"({"filename":"b.pdf","size":0,"sha256":"cd","mime":"application/pdf","folder_ulid":"F1",)"
       R"("target_item_ulid":"I1","parent_version_id":7,"chunk_size":1024})"},
      {{.filename = "c \"q\"",
        .size = -1,
        .sha256 = "",
        .target_item_ulid = "I2",
        .parent_version_id = -5,
        .chunk_size = -2},
       R"({"filename":"c \"q\"","size":-1,"sha256":"","target_item_ulid":"I2",)"
       R"("parent_version_id":-5,"chunk_size":-2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.request.to_json(), c.json);
}

TEST(UploadSession, WholeSessionSendsMissingChunksWithTheirChecksumsAndWaitsForTheMerge) {
  // The server is set to 4-byte chunks while the request below asks for 8 MiB, so the two sizes
  // cannot be confused.
  Service service({.upload_chunk_size = 4});
  const TempFolder dir;
  const std::string content = "0123456789";
  write_file(dir / "f.txt", content);
  const auto docs = service.quilo->add_folder("Docs", std::nullopt);

  const auto sum = chunked::sha256_file(dir / "f.txt");
  ASSERT_TRUE(sum);
  auto created = service.client->create_upload({.filename = "f.txt",
                                                .size = 10,
                                                .sha256 = *sum,
                                                .mime = "text/plain",
                                                .folder_ulid = docs,
                                                .chunk_size = 8 << 20});
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->status, "pending");
  EXPECT_EQ(created->chunk_size_bytes, 4);  // the session's size rules, not ours
  // Ten bytes in chunks of 4 make three chunks: bytes 0-3, 4-7 and a short last one with 8-9.
  EXPECT_EQ(created->missing_chunks, (std::vector<std::int64_t>{0, 1, 2}));
  const auto create_request = service.requests("POST", "/api/v2/files/uploads").at(0);
  EXPECT_EQ(create_request.header("content-type"), "application/json");
  const CreateUploadRequest asked{.filename = "f.txt",
                                  .size = 10,
                                  .sha256 = *sum,
                                  .mime = "text/plain",
                                  .folder_ulid = docs,
                                  .chunk_size = 8 << 20};
  EXPECT_EQ(create_request.body, asked.to_json());

  // An interrupted session: one chunk went, the rest is still missing.
  const auto send = [&](std::int64_t index) {
    auto bytes = chunked::read_chunk(dir / "f.txt", index, created->chunk_size_bytes);
    // A failed ASSERT here leaves only the lambda, not the test; the checks on the missing chunks
    // and the PUT count then show the gap.
    ASSERT_TRUE(bytes);
    auto checksum = chunked::sha256_hex(*bytes);
    ASSERT_TRUE(checksum);
    auto sent = service.client->upload_chunk(created->upload_id, index, *bytes, *checksum);
    ASSERT_TRUE(sent) << sent.error().text();
  };
  // Starting in the middle shows that chunks may arrive in any order and that resuming relies on
  // the server's list, not on a count.
  send(1);
  auto resumed = service.client->get_upload(created->upload_id);
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(resumed->missing_chunks, (std::vector<std::int64_t>{0, 2}));
  for (const auto index : resumed->missing_chunks) send(index);

  const auto puts = service.requests("PUT", "/api/v2/files/uploads/");
  ASSERT_EQ(puts.size(), 3u);
  // In order of sending, not of index: chunk 1 went first, then 0 and 2 from the resumed list.
  const std::pair<std::int64_t, std::string> expected[] = {{1, "4567"}, {0, "0123"}, {2, "89"}};
  for (std::size_t i = 0; i < puts.size(); ++i) {
    EXPECT_EQ(puts[i].path, "/api/v2/files/uploads/" + created->upload_id + "/chunks/" +
                                std::to_string(expected[i].first));
    EXPECT_EQ(puts[i].body, expected[i].second);
    EXPECT_EQ(puts[i].header("content-sha256"),
              zavo_testing::quilo::sha256_hex(expected[i].second));
    EXPECT_EQ(puts[i].header("content-type"), "application/octet-stream");
  }

  // Set before completing, so the merge stays pending for two reads and succeeds on the third.
  service.quilo->set_merge_outcome(2, true);
  auto completing = service.client->complete_upload(created->upload_id);
  ASSERT_TRUE(completing) << completing.error().text();
  EXPECT_EQ(completing->status, "pending");
  EXPECT_TRUE(service.requests("POST", "/api/v2/files/uploads/" + created->upload_id + "/complete")
                  .at(0)
                  .body.empty());

  FakePacing time;
  // Drops the earlier session read, which has the same method and path prefix and would otherwise
  // be counted among the merge reads.
  service.quilo->clear_requests();
  auto merged = service.client->wait_for_merge(*completing, 120s, time.pacing());
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ(merged->status, "completed");
  // Three sleeps for three reads also show that the wait sleeps before each read, since the state
  // passed in is already known to be pending.
  EXPECT_EQ(time.sleeps, 3);  // two pending reads, then the completed one
  EXPECT_EQ(service.requests("GET", "/api/v2/files/uploads/").size(), 3u);
  ASSERT_TRUE(merged->item.has_value());
  EXPECT_EQ(merged->version_number, 1);
  const auto item = service.quilo->item(merged->item->ulid);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->current().content.all(), content);
  EXPECT_EQ(item->folder_ulid, docs);
}

TEST(UploadSession, ChunkWithAWrongChecksumIsRefusedAndStaysMissing) {
  Service service({.upload_chunk_size = 4});
  auto created = service.client->create_upload({.filename = "f",
                                                .size = 4,
                                                .sha256 = zavo_testing::quilo::sha256_hex("abcd"),
                                                .chunk_size = 4});
  ASSERT_TRUE(created);
  // The bytes match the checksum given for the whole file; only the chunk's own checksum is wrong,
  // so the refusal must come from that one.
  const auto sent = service.client->upload_chunk(created->upload_id, 0, "abcd",
                                                 zavo_testing::quilo::sha256_hex("abce"));
  ASSERT_FALSE(sent);
  const auto* api = typed(sent.error()).get_if<Error::Api>();
  ASSERT_NE(api, nullptr) << sent.error().text();
  EXPECT_EQ(api->status, 422);
  // A refused chunk leaves the session usable: index 0 is still listed and can be sent again.
  EXPECT_EQ(service.client->get_upload(created->upload_id)->missing_chunks,
            (std::vector<std::int64_t>{0}));
}

TEST(UploadSession, FailedMergeIsAStateNotAnError) {
  Service service;
  const std::string bytes = "content";
  const std::string sum = zavo_testing::quilo::sha256_hex(bytes);
  auto created = service.client->create_upload(
      {.filename = "f", .size = 7, .sha256 = sum, .chunk_size = 1024});
  ASSERT_TRUE(created);
  // The seven bytes fit in one chunk, so the file's checksum is also the chunk's.
  ASSERT_TRUE(service.client->upload_chunk(created->upload_id, 0, bytes, sum));
  service.quilo->set_merge_outcome(1, false, "quota_exceeded");
  auto completing = service.client->complete_upload(created->upload_id);
  ASSERT_TRUE(completing);

  FakePacing time;
  auto merged = service.client->wait_for_merge(*completing, 120s, time.pacing());
  // The wait succeeds once the merge has ended either way, so callers must look at `status` before
  // using the result.
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ(merged->status, "failed");
  EXPECT_EQ(merged->error_code, "quota_exceeded");
  // One sleep before the pending read and one before the read that reports the failure.
  EXPECT_EQ(time.sleeps, 2);
}

TEST(UploadSession, MergeWaitGivesUpAtTheDeadlineWithTheLastStatus) {
  Service service;
  const std::string sum = zavo_testing::quilo::sha256_hex("x");
  auto created =
      service.client->create_upload({.filename = "f", .size = 1, .sha256 = sum, .chunk_size = 8});
  ASSERT_TRUE(created);
  ASSERT_TRUE(service.client->upload_chunk(created->upload_id, 0, "x", sum));
  // Far more pending reads than the time-out allows, so only the deadline can end the wait.
  service.quilo->set_merge_outcome(1000, true);
  auto completing = service.client->complete_upload(created->upload_id);
  ASSERT_TRUE(completing);

  FakePacing time;
  service.quilo->clear_requests();
  const auto start = time.clock.steady_now();
  auto merged = service.client->wait_for_merge(*completing, 5s, time.pacing());
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().text(), "upload merge timed out in status pending");
  EXPECT_TRUE(typed(merged.error()).is<Error::Other>());
  // One read per second of the time-out, no more.
  EXPECT_EQ(service.requests("GET", "/api/v2/files/uploads/").size(), 5u);
  // The wait sleeps one second before each of its five reads and ends exactly on the deadline, not
  // one step past it.
  EXPECT_EQ(time.clock.steady_now() - start, 5s);
}

TEST(UploadSession, MergeWaitReturnsAFinishedStateWithoutAskingTheServer) {
  Service service;
  for (const char* status : {"completed", "failed"}) {
    UploadState state;
    // No such session exists on the server, so a read would come back as an error instead of this
    // state.
    state.upload_id = "01HUPLOAD";
    state.status = status;
    FakePacing time;
    auto merged = service.client->wait_for_merge(state, 120s, time.pacing());
    ASSERT_TRUE(merged) << merged.error().text();
    EXPECT_EQ(merged->status, status);
    EXPECT_EQ(time.sleeps, 0);
  }
  EXPECT_TRUE(service.quilo->requests().empty());
}

TEST(UploadSession, MergeWaitEndsOnAReadErrorAndOnAStopRequest) {
  Service service;
  UploadState state;
  // This id was never created, so the first read answers not found, and the wait passes that on at
  // once instead of polling until the time-out.
  state.upload_id = "01HGONE";
  state.status = "pending";
  FakePacing time;
  auto gone = service.client->wait_for_merge(state, 120s, time.pacing());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(typed(gone.error()).is<Error::NotFound>());

  std::stop_source stop;
  MergePacing stopped = time.pacing();
  // Stands in for a stop that arrives during a sleep. The wait must end before its next read,
  // which would give not found instead of the cancelled text.
  stopped.sleep = [&](std::chrono::nanoseconds, std::stop_token) {
    stop.request_stop();
    return false;
  };
  auto cancelled = service.client->wait_for_merge(state, 120s, stopped, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "upload merge wait cancelled");
  // The real sleep returns at once for a stopped wait.
  EXPECT_FALSE(MergePacing::sleep_on_steady_clock(1h, stop.get_token()));
}

TEST(UploadSession, AbortedSessionIsGone) {
  Service service;
  auto created =
      service.client->create_upload({.filename = "f", .size = 1, .sha256 = kSha, .chunk_size = 8});
  ASSERT_TRUE(created);
  ASSERT_TRUE(service.client->abort_upload(created->upload_id));
  EXPECT_EQ(service.requests("DELETE", "/api/v2/files/uploads/").at(0).path,
            "/api/v2/files/uploads/" + created->upload_id);
  // Checks the server's own record first, then that the client reports the missing session as a
  // typed error, not as a state.
  EXPECT_FALSE(service.quilo->upload(created->upload_id).has_value());
  auto read = service.client->get_upload(created->upload_id);
  ASSERT_FALSE(read);
  EXPECT_TRUE(typed(read.error()).is<Error::NotFound>());
}

TEST(UploadSession, ServerErrorsMapToTypedErrorsAndRedirectsAreNoSuccess) {
  Service service;
  struct Case {
    unsigned status;
    std::string retry_after;
    // Errors compare by their debug text, which names the variant and its fields, so the lock
    // owner and the retry delay are checked too.
    Error expected;
  };
  // A lock reply without details gives user id 0, the retry-after header supplies the 30 seconds,
  // and a redirect is reported as an API error with its own status.
  const Case cases[] = {
      {423, "", Error::Locked{0}},
      {429, "30", Error::RateLimited{30}},
      {404, "", Error::NotFound{}},
      {302, "", Error::Api{302, ""}},
  };
  for (const auto& c : cases) {
    for (const char* method : {"PUT", "DELETE"}) {
      Fault fault{.method = method, .path_prefix = "/api/v2/files/uploads/", .status = c.status};
      if (!c.retry_after.empty()) fault.headers.emplace_back("retry-after", c.retry_after);
      service.quilo->inject(fault);
      // Both calls must return the same type for this choice to compile. The view makes the
      // comparison one of text, not of pointers.
      const auto result = std::string_view(method) == "PUT"
                              ? service.client->upload_chunk("01HU", 0, "x", kSha)
                              : service.client->abort_upload("01HU");
      ASSERT_FALSE(result) << method << " " << c.status;
      EXPECT_EQ(typed(result.error()), c.expected) << method << " " << c.status;
    }
  }
}

TEST(UploadSession, UploadIdsArePercentEncodedAsOnePathSegment) {
  Service service;
  const auto read = service.client->get_upload("../../items/x y?z");
  ASSERT_FALSE(read);
  // Compares the raw target, before any decoding. The slashes must not add path segments and the
  // question mark must not start a query, so both are escaped, as are the dots and the space.
  EXPECT_EQ(service.quilo->requests().at(0).target,
            "/api/v2/files/uploads/%2E%2E%2F%2E%2E%2Fitems%2Fx%20y%3Fz");
}

}  // namespace
}  // namespace zavo_api::client
