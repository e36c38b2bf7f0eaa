/*
 * Runs the client against a local HTTP server and compares what went over the wire and what came
 * back. Most tests give the server a handler, send one or more requests through a client made for
 * its address, then look at the reply, the typed error or the server's request log. They cover
 * URLs and headers, the mapping from status to error, JSON and streamed bodies, time limits and
 * cancelling. Several also check that the token does not show up in errors or debug text.
 */
#include "zavo_api/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <latch>
#include <thread>

#include "zavo_testing/http_server.hpp"

namespace zavo_api::client {
namespace {

using namespace std::chrono_literals;
using zavo_core::error::Error;
using zavo_testing::HttpServer;
using zavo_testing::Response;

// A failed start is reported with the server's own text. The caller owns the server and keeps it
// for as long as its client needs the address.
std::unique_ptr<HttpServer> serve(zavo_testing::Handler handler) {
  auto server = HttpServer::start(std::move(handler));
  EXPECT_TRUE(server) << server.error().text();
  return std::move(*server);
}

// Uses the default limits unless a test passes shorter ones to reach a timeout quickly.
ApiClient client_for(const HttpServer& server, std::optional<std::string> token = std::nullopt,
                     Limits limits = {}) {
  return ApiClient::create(server.base_url(), std::move(token), {limits}).value();
}

// The closing slash matters when paths are resolved: under URL rules a relative path replaces what
// follows the last slash, so a base ending in /root without one would lose that segment.
TEST(ApiClient, BaseUrlAlwaysEndsInOneSlash) {
  struct Case {
    std::string base;
    std::string normalised;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787/"},
      {"https://quilo.example/", "https://quilo.example/"},
      {"https://quilo.example/root", "https://quilo.example/root/"},
      {"https://quilo.example/root/", "https://quilo.example/root/"},
  };
  for (const auto& c : cases) {
    auto client = ApiClient::create(c.base, std::nullopt);
    ASSERT_TRUE(client) << c.base << ": " << client.error().text();
    EXPECT_EQ(client->base_url().str(), c.normalised);
  }
  // None of these has both a scheme and a host. They fail when the client is created, as Other,
  // before any request exists.
  for (const char* bad : {"", "/", "quilo.example/api"}) {
    auto client = ApiClient::create(bad, std::nullopt);
    ASSERT_FALSE(client) << bad;
    EXPECT_TRUE(client.error().text().starts_with("bad url: ")) << client.error().text();
    EXPECT_TRUE(client.error().typed()->is<Error::Other>());
  }
}

TEST(ApiClient, PathsResolveBelowTheBase) {
  auto client = ApiClient::create("https://quilo.example/root", "tok").value();
  // Leading slashes are dropped, so all three mean the same place. By URL rules one slash would
  // jump to the server's root, past /root, and two would make "api" a host name.
  for (const char* path : {"api/v2/sync/cursor", "/api/v2/sync/cursor", "//api/v2/sync/cursor"}) {
    auto request = client.req(Method::Get, path);
    ASSERT_TRUE(request) << path << ": " << request.error().text();
    EXPECT_EQ(request->url().str(), "https://quilo.example/root/api/v2/sync/cursor") << path;
  }
  auto query = client.req(Method::Get, "api/v2/sync/changes").value().query("since", "-12");
  EXPECT_EQ(query.url().str(), "https://quilo.example/root/api/v2/sync/changes?since=-12");

  // A path must not carry the token to another server.
  for (const char* path : {"https://elsewhere.example/x", "http://quilo.example/root/x"}) {
    auto request = client.req(Method::Get, path);
    ASSERT_FALSE(request) << path;
    EXPECT_TRUE(request.error().text().starts_with("bad path " + std::string(path) + ": "))
        << request.error().text();
  }
  // The error quotes the path as the caller wrote it, with its leading slash.
  auto bad = client.req(Method::Get, "/a:b c");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("bad path /a:b c: ")) << bad.error().text();
}

TEST(ApiClient, SendsItsHeadersAndNoTokenWithoutOne) {
  auto server = serve([](const zavo_testing::Request&) { return Response::json(200, "{}"); });
  for (std::optional<std::string> token :
       {std::optional<std::string>("s3cret"), std::optional<std::string>()}) {
    // Empties the log, so that entry 0 is the request of this round.
    server->clear_requests();
    auto client = client_for(*server, token);
    ASSERT_TRUE(client.send(client.req(Method::Get, "api/v2/x").value()));
    auto log = server->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/api/v2/x");
    EXPECT_EQ(log[0].header("user-agent"), "quilo-connect-desktop/0.3.0");
    EXPECT_EQ(log[0].header("accept"), "application/json");
    if (token) {
      EXPECT_EQ(log[0].header("authorization"), "Bearer s3cret");
    } else {
      // Without a token the header is missing altogether; it is not sent with an empty value.
      EXPECT_EQ(log[0].header("authorization"), std::nullopt);
    }
    // The debug text may end up in logs, so it must not contain the token.
    EXPECT_EQ(client.debug().find("s3cret"), std::string::npos) << client.debug();
  }
}

// The shared test server folds header names; this one-shot listener keeps the
// request head exactly as it came off the wire.
TEST(ApiClient, HeaderNamesGoOutInLowerCase) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor already listens before the thread
  // starts, so a client that connects early waits in the queue.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::promise<std::string> head;
  std::thread listener([&] {
    asio::ip::tcp::socket socket(io);
    acceptor.accept(socket);
    std::string bytes;
    // Reads up to the blank line that ends the head. The request has no body, so nothing more is
    // needed before answering.
    asio::read_until(socket, asio::dynamic_buffer(bytes), "\r\n\r\n");
    asio::write(
        socket,
        asio::buffer(std::string_view("HTTP/1.1 204 No Content\r\nconnection: close\r\n\r\n")));
    head.set_value(bytes);
  });
  auto client = ApiClient::create("http://127.0.0.1:" + std::to_string(port), "t").value();
  auto request = client.req(Method::Get, "x").value();
  ASSERT_TRUE(client.send(request));
  // Joined before the captured head is read; by then the promise has been fulfilled.
  listener.join();
  const std::string sent = head.get_future().get();
  // The leading line break ties each match to the start of a line, and the search is
  // case-sensitive, so a capitalised name would fail.
  for (const char* line : {"\r\nuser-agent: quilo-connect-desktop/0.3.0\r\n",
                           "\r\naccept: application/json\r\n", "\r\nauthorization: Bearer t\r\n"}) {
    EXPECT_NE(sent.find(line), std::string::npos) << line << " in\n" << sent;
  }
}

TEST(ApiClient, StatusesMapToErrors) {
  struct Case {
    unsigned status;
    std::string body;
    // Without a value the reply carries no retry-after header at all.
    std::optional<std::string> retry_after;
    Error expected;
  };
  // A 409 is a lock only when its error says "locked"; a 423 always is. The holder must be an
  // integer that fits a signed 64-bit number: 9223372036854775808 is one too many and gives 0,
  // while -7 is kept. Retry-after takes digits with an optional plus sign up to
  // 18446744073709551615; anything else, a date included, falls back to 60. The message is the
  // JSON "message" if that is a string, otherwise the body as it came, with bytes that are not
  // UTF-8 replaced.
  const std::vector<Case> cases = {
      {401, R"({"message":"no"})", {}, Error::Unauthorized{}},
      {404, R"({"message":"gone"})", {}, Error::NotFound{}},
      {409, R"({"error":"locked","lock":{"locked_by":{"id":42}}})", {}, Error::Locked{42}},
      {409, R"({"error":"locked"})", {}, Error::Locked{0}},
      {409, R"({"error":"conflict","message":"taken"})", {}, Error::Api{409, "taken"}},
      {409, "plain", {}, Error::Api{409, "plain"}},
      {410, "", {}, Error::CursorGone{}},
      {423, "", {}, Error::Locked{0}},
      {423, R"({"lock":{"locked_by":{"id":"42"}}})", {}, Error::Locked{0}},
      {423, R"({"lock":{"locked_by":{"id":4.5}}})", {}, Error::Locked{0}},
      {423, R"({"lock":{"locked_by":{"id":9223372036854775808}}})", {}, Error::Locked{0}},
      {423, R"({"lock":{"locked_by":{"id":-7}}})", {}, Error::Locked{-7}},
      {429, "", "30", Error::RateLimited{30}},
      {429, "", "+30", Error::RateLimited{30}},
      {429, "", "18446744073709551615", Error::RateLimited{UINT64_MAX}},
      {429, "", "18446744073709551616", Error::RateLimited{60}},
      {429, "", "-5", Error::RateLimited{60}},
      {429, "", "+", Error::RateLimited{60}},
      {429, "", "3 0", Error::RateLimited{60}},
      {429, "", "soon", Error::RateLimited{60}},
      {429, "", "Wed, 21 Oct 2015 07:28:00 GMT", Error::RateLimited{60}},
      {429, "", {}, Error::RateLimited{60}},
      {500, "short text", {}, Error::Api{500, "short text"}},
      {500, "", {}, Error::Api{500, ""}},
      {500, R"({"error":"x"})", {}, Error::Api{500, R"({"error":"x"})"}},
      {500, R"({"message":5})", {}, Error::Api{500, R"({"message":5})"}},
      {503, R"({"message":"down"})", {}, Error::Api{503, "down"}},
      {400,
       "a\xff"
       "b",
       {},
       Error::Api{400,
                  "a\xEF\xBF\xBD"
                  "b"}},
      {413, "too big", {}, Error::Api{413, "too big"}},
  };
  auto server = serve([&](const zavo_testing::Request& request) {
    // The request path is /case/<i>, so the second segment picks the row to answer with.
    const auto& c = cases.at(std::stoul(request.path_segments().at(1)));
    Response response = Response::text(c.status, c.body);
    if (c.retry_after) response.with_header("retry-after", *c.retry_after);
    return response;
  });
  auto client = client_for(*server);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    auto request = client.req(Method::Get, "case/" + std::to_string(i)).value();
    auto reply = client.send(request);
    ASSERT_FALSE(reply);
    ASSERT_NE(reply.error().typed(), nullptr);
    // Compares the debug texts, so a mismatch prints both errors with their fields.
    EXPECT_EQ(reply.error().typed()->debug(), c.expected.debug());
    // A streamed exchange maps error replies the same way.
    BodySink sink{{}, [](std::span<const char>) -> zavo_core::Result<void> {
                    // An error body belongs in the message; a caller's sink must not receive it as
                    // content.
                    ADD_FAILURE() << "an error body reached the sink";
                    return {};
                  }};
    auto streamed = client.send(request, sink);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().typed()->debug(), c.expected.debug());
  }
}

TEST(ApiClient, RedirectsAreReturnedNotFollowed) {
  auto server = serve([](const zavo_testing::Request& request) {
    if (request.path == "/elsewhere") return Response::json(200, "{}");
    return Response::empty(302).with_header("location", "/elsewhere");
  });
  auto client = client_for(*server);
  auto reply = client.send(client.req(Method::Get, "start").value());
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->status, 302u);
  // The name is asked for with a capital and still found, so looking up a header ignores case.
  EXPECT_EQ(reply->header("Location"), "/elsewhere");
  // A single request in the log shows that /elsewhere was never fetched.
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST(ApiClient, ReadsJsonReplies) {
  // Shared with the handler by reference. It changes between calls, when no request is under way.
  std::string body;
  auto server = serve([&](const zavo_testing::Request&) { return Response::json(200, body); });
  auto client = client_for(*server);
  const auto read = [&](std::string text) {
    body = std::move(text);
    return read_json<records::DataResponse<records::Cursor>>(
        client, client.req(Method::Get, "api/v2/sync/cursor").value());
  };
  // The unknown member and the space after the value are both accepted.
  auto ok = read(R"({"data":{"cursor":5},"other":[1]} )");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->data.cursor, 5);
  // In turn: the required member is missing, there is text after a complete value, and there is no
  // JSON at all.
  for (const char* bad : {"{}", R"({"data":{"cursor":5}}x)", "not json"}) {
    auto result = read(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_TRUE(result.error().typed()->is<Error::Json>()) << result.error().text();
  }
}

TEST(ApiClient, SendsBodies) {
  auto server = serve([](const zavo_testing::Request&) { return Response::json(200, "{}"); });
  auto client = client_for(*server);

  ASSERT_TRUE(client.send(client.req(Method::Patch, "a").value().json({{"name", "x"}})));
  ASSERT_TRUE(client.send(client.req(Method::Post, "b").value()));
  std::string chunk(200'000, 'c');
  // Cycles through the alphabet, so a piece that was lost, repeated or put in the wrong order
  // would change the body.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
  std::size_t offset = 0;
  BodySource source{chunk.size(), [&](std::span<char> out) -> zavo_core::Result<std::size_t> {
                      // Hands out what fits and moves on. Once offset reaches the chunk's size, n
                      // is 0.
                      const std::size_t n = std::min(out.size(), chunk.size() - offset);
                      std::copy_n(chunk.data() + offset, n, out.data());
                      offset += n;
                      return n;
                    }};
  ASSERT_TRUE(
      client.send(client.req(Method::Put, "c").value().body(source, "application/octet-stream")));
  ASSERT_TRUE(client.send(client.req(Method::Delete, "d").value()));

  auto log = server->requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].method, "PATCH");
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  // Compares parsed values, so spacing in the sent text does not matter.
  EXPECT_EQ(nlohmann::json::parse(log[0].body), nlohmann::json({{"name", "x"}}));
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].body, "");
  // A POST without a body states a length of zero and leaves out the content type.
  EXPECT_EQ(log[1].header("content-length"), "0");
  EXPECT_EQ(log[1].header("content-type"), std::nullopt);
  EXPECT_EQ(log[2].method, "PUT");
  EXPECT_EQ(log[2].header("content-type"), "application/octet-stream");
  EXPECT_EQ(log[2].body, chunk);
  EXPECT_EQ(log[3].method, "DELETE");
}

TEST(ApiClient, ControlCharactersInHeaderValuesSendNothing) {
  auto server = serve([](const zavo_testing::Request&) { return Response::json(200, "{}"); });
  // Written out as it stands, the line break would end the authorization header and start a second
  // one.
  const std::string token = "abc\r\nx-injected: 1";
  auto client = client_for(*server, token);
  auto reply = client.send(client.req(Method::Get, "x").value());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().typed()->is<Error::Network>());
  // The error says that the value was refused without quoting it, because the value is the token.
  EXPECT_EQ(reply.error().text().find("abc"), std::string::npos) << reply.error().text();
  EXPECT_EQ(client.debug().find("abc"), std::string::npos);

  auto plain = client_for(*server);
  // The same rule holds for headers set on a request: a line feed, the delete character and a low
  // control character are refused.
  for (const char* value : {"a\nb", "a\x7f", "a\x01"}) {
    auto request = plain.req(Method::Get, "x").value().header("if-none-match", value);
    auto result = plain.send(request);
    ASSERT_FALSE(result) << value;
    EXPECT_TRUE(result.error().typed()->is<Error::Network>());
  }
  // A tab is allowed.
  EXPECT_TRUE(plain.send(plain.req(Method::Get, "x").value().header("if-none-match", "a\tb")));
  // The log covers both clients, so the request with the tab is the only one that reached the
  // server.
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST(ApiClient, StreamsSuccessfulBodiesIntoTheSink) {
  const std::string content(300'000, 'z');
  auto server = serve([&](const zavo_testing::Request&) {
    // The last position in content-range is inclusive: 0 to 299999 is 300,000 bytes.
    return Response::text(206, content, "application/octet-stream")
        .with_header("content-range", "bytes 0-299999/300000");
  });
  auto client = client_for(*server);
  std::string received;
  std::optional<unsigned> head_status;
  BodySink sink{[&](const ReplyHead& head) -> zavo_core::Result<void> {
                  head_status = head.status;
                  // The head has to arrive before the first bytes, so that a caller can still act
                  // on the status while nothing has been written.
                  EXPECT_TRUE(received.empty());
                  return {};
                },
                [&](std::span<const char> bytes) -> zavo_core::Result<void> {
                  received.append(bytes.data(), bytes.size());
                  return {};
                }};
  auto head = client.send(client.req(Method::Get, "dl").value(), sink);
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->status, 206u);
  EXPECT_EQ(head->header("content-range"), "bytes 0-299999/300000");
  EXPECT_EQ(head_status, 206u);
  EXPECT_EQ(received, content);

  // A sink that fails abandons the exchange with its own error.
  BodySink failing{
      {}, [](std::span<const char>) -> zavo_core::Result<void> {
        return zavo_core::fail(Error::io(std::make_error_code(std::errc::no_space_on_device)));
      }};
  auto failed = client.send(client.req(Method::Get, "dl").value(), failing);
  ASSERT_FALSE(failed);
  // The sink's error keeps its own type and is not turned into Network, so a full disk can be told
  // from a lost connection.
  EXPECT_TRUE(failed.error().typed()->is<Error::Io>()) << failed.error().text();
}

// A body that arrives in steady pieces, 60 ms apart.
Response slow_body(std::size_t pieces) {
  Response response = Response::empty(200);
  // Sized for a server that fills 64 KiB at a time: 8 pieces make 524,288 bytes and take about 480
  // ms.
  response.source =
      zavo_testing::BodySource{pieces * 64 * 1024, [](std::uint64_t, std::span<char> out) {
                                 std::this_thread::sleep_for(60ms);
                                 std::fill(out.begin(), out.end(), 'x');
                               }};
  return response;
}

// Sends the same slow body twice, once read whole and once streamed, to show which limit applies
// to each.
TEST(ApiClient, TotalLimitBoundsWholeRepliesStallLimitBoundsStreams) {
  // Both limits are 250 ms. The slow body's 480 ms exceed the total limit, while its gaps of 60 ms
  // stay well inside the stall limit.
  const Limits limits{.connect = 15s, .total = 250ms, .stall = 250ms};
  auto server = serve([](const zavo_testing::Request& request) {
    if (request.path == "/late") {
      Response late = Response::json(200, "{}");
      // Later than both limits, so this route fails a whole read and a stream alike.
      late.delay = 2s;
      return late;
    }
    return slow_body(8);
  });
  auto client = client_for(*server, std::nullopt, limits);

  // The reply head comes too late, or the body is still arriving: Network.
  auto late = client.send(client.req(Method::Get, "late").value());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().typed()->is<Error::Network>()) << late.error().text();
  // A head that came in time is handed back; its body's failure goes with it
  // and fails whoever reads the body.
  auto slow = client.send(client.req(Method::Get, "slow").value());
  ASSERT_TRUE(slow) << slow.error().text();
  // A caller that reads the body itself has to check body_error; a successful result only says
  // that the head arrived.
  ASSERT_TRUE(slow->body_error);
  EXPECT_TRUE(slow->body_error->is<Error::Network>());
  // read_json needs the whole body, so it turns the same condition into a failed call.
  auto json = read_json<records::DataResponse<records::Cursor>>(
      client, client.req(Method::Get, "slow").value());
  ASSERT_FALSE(json);
  EXPECT_TRUE(json.error().typed()->is<Error::Network>()) << json.error().text();

  // Streamed, the same slow body takes longer than the total limit but never
  // stalls, so it arrives whole.
  std::size_t received = 0;
  BodySink sink{{}, [&](std::span<const char> bytes) -> zavo_core::Result<void> {
                  received += bytes.size();
                  return {};
                }};
  auto head = client.send(client.req(Method::Get, "slow").value(), sink);
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(received, 8u * 64 * 1024);

  // A stream that stops moving fails once the stall limit has passed.
  auto stalled = client.send(client.req(Method::Get, "late").value(), sink);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().typed()->is<Error::Network>());
  // The text names the stall, which sets this failure apart from one caused by the total limit.
  EXPECT_NE(stalled.error().text().find("no data moved"), std::string::npos)
      << stalled.error().text();
}

TEST(ApiClient, StopTokenAbandonsTheCall) {
  // Counted down once the request has reached the server, so the stop hits an exchange that is
  // under way and not one that has yet to start.
  std::latch arrived(1);
  auto server = serve([&](const zavo_testing::Request&) {
    arrived.count_down();
    Response response = Response::empty(200);
    // The reply is never finished, so the call can end early only through the stop token.
    response.hang = true;
    return response;
  });
  auto client = client_for(*server);
  std::stop_source stop;
  // Runs on its own thread, because send() blocks while this thread waits and then asks for the
  // stop.
  auto call = std::async(std::launch::async, [&] {
    return client.send(client.req(Method::Get, "hang").value(), stop.get_token());
  });
  arrived.wait();
  stop.request_stop();
  auto reply = call.get();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().typed()->is<Error::Network>());
  // Cancelling is reported as Network with this fixed text, which sets it apart from a real
  // connection failure.
  EXPECT_EQ(reply.error().text(), "network: request cancelled");
}

TEST(ApiClient, ConnectionFailureIsNetwork) {
  std::uint16_t port = 0;
  {
    // Started only to learn a port. The server is gone when the block ends, so the port has most
    // likely no listener when the client connects.
    auto server = serve([](const zavo_testing::Request&) { return Response::empty(200); });
    port = server->port();
  }
  auto client = ApiClient::create("http://127.0.0.1:" + std::to_string(port), "tok").value();
  auto reply = client.send(client.req(Method::Get, "x").value());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().typed()->is<Error::Network>());
  // The client has a token here, and a failed connection must not put it into the message.
  EXPECT_EQ(reply.error().text().find("tok"), std::string::npos);
}

}  // namespace
}  // namespace zavo_api::client
