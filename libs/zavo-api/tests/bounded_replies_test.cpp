// Replies the client must not take whole: bodies past their bound, error
// statuses whose body is cut off, servers that echo the token, and callbacks
// that throw. Against the test HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "zavo_api/client.hpp"
#include "zavo_testing/http_server.hpp"

namespace zavo_api::client {
namespace {

using zavo_core::error::Error;
using zavo_testing::HttpServer;
using zavo_testing::Response;

// The handlers below capture test locals by reference, so those locals are declared ahead of the
// server and outlive it.
std::unique_ptr<HttpServer> serve(zavo_testing::Handler handler) {
  auto server = HttpServer::start(std::move(handler));
  EXPECT_TRUE(server) << server.error().text();
  return std::move(*server);
}

// Peak resident memory of this process so far (VmHWM), in MiB.
std::uint64_t peak_resident_mib() {
  // The mark belongs to the whole process, so tests that ran earlier in the same process count
  // towards it.
  std::ifstream status("/proc/self/status");
  std::string key;
  std::uint64_t kib = 0;
  // Reads word by word; the word after the key is the figure in KiB. Without the key the result is
  // 0.
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> kib;
      break;
    }
  }
  return kib / 1024;
}

// `size` bytes of `fill`, made as they are sent; counts how far the server got.
zavo_testing::BodySource filler(std::uint64_t size, char fill,
                                std::atomic<std::uint64_t>* produced = nullptr) {
  return {size, [fill, produced](std::uint64_t offset, std::span<char> out) {
            std::fill(out.begin(), out.end(), fill);
            // Stores the end of the latest piece, not a running sum: a 4096-byte piece at offset
            // 4096 leaves 8192. It is atomic because the test reads it while the server may still
            // be writing.
            if (produced) produced->store(offset + out.size());
          }};
}

Response big(unsigned status, std::uint64_t size, std::string type,
             std::atomic<std::uint64_t>* produced = nullptr) {
  // The empty text is a placeholder for the status and type; the source set next supplies the
  // body. Its spaces never form a JSON value, so a client that read such a body to the end would
  // report Json instead of the Network error expected below.
  Response response = Response::text(status, "", std::move(type));
  response.source = filler(size, ' ', produced);
  return response;
}

const Error* typed(const zavo_core::ErrorChain& error) { return error.typed(); }

// Offers oversized bodies on four routes and checks two things for each kind of call: the error it
// ends with, and that the bytes were not piled up in memory on the way.
TEST(BoundedReplies, BodiesPastTheirBoundFailWithNetworkNamingTheBoundAndMemoryStaysBounded) {
  constexpr std::uint64_t kMiB = 1 << 20;
  std::atomic<std::uint64_t> error_bytes_sent{0};
  auto server = serve([&](const zavo_testing::Request& request) {
    if (request.path == "/json") return big(200, 100 * kMiB, "application/json");
    if (request.path == "/endless") {
      Response endless = big(200, Response::kEndless, "application/json");
      // A chunked reply carries no content-length, so the client cannot refuse it from the head
      // and has to count the bytes as they come.
      endless.chunked = true;
      return endless;
    }
    if (request.path.ends_with("/thumbnail")) return big(200, 100 * kMiB, "image/png");
    if (request.path.ends_with("/download")) {
      Response failure = big(500, 1024 * kMiB, "text/plain", &error_bytes_sent);
      // Replaces the spaces that big() set with visible text, so that the start of the message can
      // be checked.
      failure.source = filler(1024 * kMiB, 'x', &error_bytes_sent);
      return failure;
    }
    return Response::empty(404);
  });
  auto client = ApiClient::create(server->base_url(), "tok").value();
  const Limits limits;

  for (const char* path : {"json", "endless"}) {
    SCOPED_TRACE(path);
    auto reply = read_json<records::DataResponse<records::Cursor>>(
        client, client.req(Method::Get, path).value());
    ASSERT_FALSE(reply);
    ASSERT_NE(typed(reply.error()), nullptr);
    EXPECT_TRUE(typed(reply.error())->is<Error::Network>()) << reply.error().text();
    // The message has to name the bound in bytes, so that the log shows which limit was hit.
    EXPECT_NE(reply.error().text().find(std::to_string(limits.max_json_body)), std::string::npos)
        << reply.error().text();
  }

  auto thumbnail = client.thumbnail("01THUMB", std::nullopt);
  ASSERT_FALSE(thumbnail);
  EXPECT_TRUE(typed(thumbnail.error())->is<Error::Network>()) << thumbnail.error().text();
  // Thumbnails have a bound of their own, separate from the JSON one.
  EXPECT_NE(thumbnail.error().text().find(std::to_string(limits.max_thumbnail_body)),
            std::string::npos)
      << thumbnail.error().text();

  // A download's 500 with a gigabyte of body: the message is read from the
  // first bytes, the rest is never fetched.
  std::uint64_t sunk = 0;
  // The first member, the callback for the head, is left empty; this sink takes bytes only.
  const BodySink sink{{}, [&](std::span<const char> bytes) -> zavo_core::Result<void> {
                        sunk += bytes.size();
                        return {};
                      }};
  auto download = client.download("01DOWN", sink);
  ASSERT_FALSE(download);
  const auto* api = typed(download.error())->get_if<Error::Api>();
  ASSERT_NE(api, nullptr) << download.error().text();
  EXPECT_EQ(api->status, 500);
  // The size includes the closing dots, so the cut text and its mark together stay within the
  // limit.
  EXPECT_LE(api->message.size(), kMaxServerText);
  EXPECT_TRUE(api->message.starts_with("xxxx") && api->message.ends_with("..."));
  // An error body becomes the message and never reaches the caller's sink, which might be writing
  // the downloaded file.
  EXPECT_EQ(sunk, 0u);
  server->stop();  // the server's writer has given up on the closed connection
  // Looser than the client's own bound, because socket buffers accept bytes that the client never
  // reads. A quarter of the 1 GiB offered still shows that the transfer was broken off.
  EXPECT_LT(error_bytes_sent.load(), 256 * kMiB);

  const std::uint64_t peak = peak_resident_mib();
  std::cout << "peak resident memory: " << peak << " MiB\n";
  RecordProperty("peak_resident_mib", static_cast<int>(peak));
  // Gigabytes were offered; what stays is the bounds plus the test's own
  // (sanitizer) overhead.
  EXPECT_LT(peak, 1024u);
}

// A download's error reply whose body keeps trickling in never stalls, yet
// its message must not hold the call up: after the total limit what came is
// the message.
TEST(BoundedReplies, AnErrorBodyStillArrivingAfterTheTotalLimitEndsThere) {
  using namespace std::chrono_literals;
  auto server = serve([](const zavo_testing::Request&) {
    Response response = Response::text(503, "", "text/plain");
    response.source =
        zavo_testing::BodySource{std::uint64_t{100} << 20, [](std::uint64_t, std::span<char> out) {
                                   // The pause comes before each piece, so about six pieces fit
                                   // into the 300 ms total limit.
                                   std::this_thread::sleep_for(50ms);
                                   std::fill(out.begin(), out.end(), 'e');
                                 }};
    return response;
  });
  // Set so that the total limit is the one that ends the body: gaps of 50 ms stay far below the 30
  // s stall limit, and the error bound is raised to 64 MiB so that size does not cut the body
  // first.
  const Limits limits{.total = 300ms, .stall = 30s, .max_error_body = std::uint64_t{64} << 20};
  auto client = ApiClient::create(server->base_url(), std::nullopt, {limits}).value();
  const BodySink sink{{}, [](std::span<const char>) { return zavo_core::Result<void>{}; }};
  auto download = client.download("01SLOW", sink);
  ASSERT_FALSE(download);
  // The reply is still reported as Api with its status, not as Network, although its body never
  // finished.
  const auto* api = typed(download.error())->get_if<Error::Api>();
  ASSERT_NE(api, nullptr) << download.error().text();
  EXPECT_EQ(api->status, 503);
  EXPECT_TRUE(api->message.starts_with("eeee")) << api->message;
}

// A status that says everything by itself keeps its error when the body breaks off. Where the
// result depends on the body, the failed transfer is reported as Network instead.
TEST(BoundedReplies, TheStatusDecidesWhenTheBodyIsCutOff) {
  // Makes each body far longer than the five bytes that get through.
  const std::string padding(1000, ' ');
  auto server = serve([&](const zavo_testing::Request& request) {
    const std::string& path = request.path;
    Response response = Response::json(200, "{\"data\":{\"cursor\":1}}" + padding);
    if (path == "/s410") response.status = 410;
    if (path == "/s401") response.status = 401;
    if (path == "/s429") response.with_header("retry-after", "30");
    if (path == "/s429") response.status = 429;
    // The id 42 sits behind the cut. If it turned up in the error, the body would have arrived
    // after all.
    if (path == "/s423") response.body = R"({"lock":{"locked_by":{"id":42}}})" + padding;
    if (path == "/s423") response.status = 423;
    if (path == "/s409") response.status = 409;
    if (path == "/s500") response.status = 500;
    if (path.ends_with("/thumbnail")) {
      response.status = 202;
      response.with_header("retry-after", "7");
    }
    // What arrives is {"dat or, for the 423, {"loc, neither of which parses.
    response.cut_after = 5;
    return response;
  });
  auto client = ApiClient::create(server->base_url(), "tok").value();
  const auto get = [&](const char* path) {
    return client.send(client.req(Method::Get, path).value());
  };

  struct Case {
    const char* path;
    Error expected;
  };
  // Each of these comes from the status and headers alone; the 30 seconds are read from
  // retry-after.
  const Case cases[] = {
      {"s410", Error::CursorGone{}},
      {"s401", Error::Unauthorized{}},
      {"s429", Error::RateLimited{30}},
      // The holder is in the part that never came.
      {"s423", Error::Locked{0}},
  };
  for (const auto& c : cases) {
    auto reply = get(c.path);
    ASSERT_FALSE(reply) << c.path;
    ASSERT_NE(typed(reply.error()), nullptr) << c.path;
    EXPECT_EQ(*typed(reply.error()), c.expected) << c.path << ": " << reply.error().text();
  }
  // Whether a 409 is a lock, and a 500's message, need the body.
  for (const char* path : {"s409", "s500"}) {
    auto reply = get(path);
    ASSERT_FALSE(reply) << path;
    EXPECT_TRUE(typed(reply.error())->is<Error::Network>()) << path << ": " << reply.error().text();
  }
  // A JSON success needs its body; a delete's success does not.
  auto json = read_json<records::DataResponse<records::Cursor>>(
      client, client.req(Method::Get, "ok").value());
  ASSERT_FALSE(json);
  EXPECT_TRUE(typed(json.error())->is<Error::Network>()) << json.error().text();
  // The server answers this with a 200 and a cut JSON body, which a delete does not read.
  auto deleted = client.delete_item("01GONE");
  EXPECT_TRUE(deleted) << deleted.error().text();
  auto thumbnail = client.thumbnail("01THUMB", std::nullopt);
  ASSERT_TRUE(thumbnail) << thumbnail.error().text();
  // The 202 and its retry-after header are enough for NotReady, so the lost body does not matter.
  EXPECT_EQ(*thumbnail, ThumbnailFetch{ThumbnailFetch::NotReady{7}});
}

// Sends the token back through each way server text can get into an error: a plain body, a JSON
// message, a redirect's body and a quote from the JSON reader.
TEST(BoundedReplies, AServerThatEchoesTheTokenNeverPutsItIntoAnError) {
  const std::string token = "tok-4f1d9c2b7a6e5d4c3b2a1f0e9d8c7b6a";
  // Long enough that the text has to be shortened, so masking and cutting are tested together.
  const std::string tail(5000, 'z');
  auto server = serve([&](const zavo_testing::Request& request) {
    // Yields "authorization: Bearer " and the token. That prefix is 22 characters, so behind the
    // 268 fill characters of /straddle the token takes up offsets 290 to 325.
    const std::string echo = "authorization: " + request.header("authorization").value_or("");
    if (request.path == "/plain") return Response::text(500, "you sent " + echo + tail);
    // The token right where the text is cut.
    if (request.path == "/straddle") return Response::text(500, std::string(268, 'y') + echo);
    if (request.path == "/message") {
      return Response::json(400, R"({"message":"you sent )" + echo + tail + "\"}");
    }
    if (request.path == "/redirect") return Response::text(302, echo + tail);
    // A string the reader refuses: its failure quotes what it read.
    return Response::json(200, R"({"data":")" + echo + R"(\q"})");
  });
  auto client = ApiClient::create(server->base_url(), token).value();

  const auto check = [&](const zavo_core::ErrorChain& error, const char* what) {
    SCOPED_TRACE(what);
    // Searches for the first six characters only, so a token that was cut in half before masking
    // is found too.
    EXPECT_EQ(error.text().find(token.substr(0, 6)), std::string::npos) << error.text();
    // The 40 characters leave room for what the error puts around the server's text.
    EXPECT_LT(error.text().size(), kMaxServerText + 40) << error.text();
  };
  for (const char* path : {"plain", "message", "straddle"}) {
    auto reply = client.send(client.req(Method::Get, path).value());
    ASSERT_FALSE(reply);
    check(reply.error(), path);
  }
  auto plain = client.send(client.req(Method::Get, "plain").value());
  // Shows that the token was replaced by a mask and that the text around it was kept.
  EXPECT_NE(plain.error().text().find("Bearer ***"), std::string::npos) << plain.error().text();
  auto redirect = client.send(client.req(Method::Get, "redirect").value());
  ASSERT_TRUE(redirect);
  // send() hands a redirect back as a reply, so its error is made here through error_for, which
  // has to mask as well.
  check(zavo_core::ErrorChain(client.error_for(*redirect)), "redirect");
  auto json = read_json<records::DataResponse<records::Cursor>>(
      client, client.req(Method::Get, "json").value());
  ASSERT_FALSE(json);
  EXPECT_TRUE(typed(json.error())->is<Error::Json>());
  check(json.error(), "json");
}

// libcurl is C code, which an exception must not unwind through, so whatever a callback throws has
// to come back as a failed result.
TEST(BoundedReplies, AnExceptionInACallbackFailsTheCallNotTheProgram) {
  auto server = serve([](const zavo_testing::Request&) { return big(200, 1 << 20, "text/plain"); });
  auto client = ApiClient::create(server->base_url(), std::nullopt).value();

  const BodySink throwing_bytes{{}, [](std::span<const char>) -> zavo_core::Result<void> {
                                  throw std::runtime_error("disk on fire");
                                }};
  auto bytes = client.send(client.req(Method::Get, "x").value(), throwing_bytes);
  ASSERT_FALSE(bytes);
  // The exception's own text is kept in the error, so the cause is not lost.
  EXPECT_NE(bytes.error().text().find("disk on fire"), std::string::npos) << bytes.error().text();

  // Throws while the head is handed over, before any body, and throws a different exception type
  // from the sink above.
  const BodySink failing_head{
      [](const ReplyHead&) -> zavo_core::Result<void> { throw std::bad_alloc(); }, {}};
  auto head = client.send(client.req(Method::Get, "x").value(), failing_head);
  ASSERT_FALSE(head);
  EXPECT_TRUE(typed(head.error())->is<Error::Network>()) << head.error().text();

  // The client still works afterwards.
  EXPECT_TRUE(client.send(client.req(Method::Get, "x").value()));
}

}  // namespace
}  // namespace zavo_api::client
