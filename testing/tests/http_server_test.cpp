/*
 * Exercises the HTTP test server over real loopback TCP, so that the exact bytes on the wire are
 * checked and not a client library's view of them. Each test starts a server with a handler that
 * returns a canned or computed response, writes a raw request and reads the reply. What the server
 * logged is compared afterwards through its request list. Reading to the end works only if the
 * server closes, so a request either asks for that or meets a response that forces it.
 */
#include "zavo_testing/http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

namespace {

using zavo_testing::BodySource;
using zavo_testing::HttpServer;
using zavo_testing::Request;
using zavo_testing::Response;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A raw client: writes bytes as given and reads until the server closes.
class RawClient {
 public:
  // Connects synchronously and throws when refused, so the server must already be listening when
  // its start call returns.
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  }
  void send(std::string_view bytes) {
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
  }
  // Everything until the server closes the connection.
  std::string read_all() {
    std::string out;
    // The server's close arrives as an end-of-file error; taking it in a variable lets the read
    // return what came, where the throwing overload would turn each normal ending into an
    // exception.
    boost::system::error_code ec;
    asio::read(socket_, asio::dynamic_buffer(out), ec);
    return out;
  }
  // Reads until `marker` has been seen (or the connection ends).
  std::string read_until_seen(std::string_view marker) {
    // Bytes that arrive behind the marker in the same piece are returned too and are gone for a
    // later call, so callers send the next request only after taking the previous reply.
    std::string out;
    char piece[4096];
    while (out.find(marker) == std::string::npos) {
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(piece), ec);
      // Append before looking at the error, so that whatever a final read delivered is kept.
      out.append(piece, n);
      if (ec) break;
    }
    return out;
  }

 private:
  // Must stay declared before the socket, which is built from it and has to be destroyed first.
  asio::io_context io_;
  tcp::socket socket_;
};

// The close header is what ends read_all; on a kept-alive connection it would go on waiting.
std::string closing_get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
}

TEST(HttpServer, LogsTheRequestAndSendsExactlyWhatTheHandlerSays) {
  auto server = HttpServer::start([](const Request&) {
                  return Response::json(201, R"({"a":1})").with_header("X-Extra", "yes");
                }).value();
  RawClient client(server->port());
  client.send(
      "POST /api/v2/a%2Fb/c?z=1&a=x%20y&flag HTTP/1.1\r\nHost: here\r\nX-Token: Abc\r\n"
      "content-length: 5\r\nconnection: close\r\n\r\nhello");
  std::string reply = client.read_all();
  // Comparing the whole reply also pins the header order and rules out extra headers. The length 7
  // is the size of {"a":1}.
  EXPECT_EQ(reply,
            "HTTP/1.1 201 Created\r\ncontent-type: application/json\r\nX-Extra: yes\r\n"
            "content-length: 7\r\n\r\n{\"a\":1}");

  auto log = server->requests();
  ASSERT_EQ(log.size(), 1u);
  const Request& request = log[0];
  EXPECT_EQ(request.method, "POST");
  // Path and query are logged still percent-encoded; decoding happens in the accessors checked
  // below.
  EXPECT_EQ(request.path, "/api/v2/a%2Fb/c");
  EXPECT_EQ(request.query, "z=1&a=x%20y&flag");
  EXPECT_EQ(request.body, "hello");
  EXPECT_EQ(request.header("x-token"), "Abc");
  EXPECT_EQ(request.header("HOST"), "here");
  // Sent as X-Token but stored in lower case, while the value keeps its capital letter.
  EXPECT_THAT(request.headers, testing::Contains(testing::Pair("x-token", "Abc")));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(request.query_pairs(), (Pairs{{"z", "1"}, {"a", "x y"}, {"flag", ""}}));
  EXPECT_EQ(request.query_value("a"), "x y");
  // Splitting comes before decoding: a%2Fb stays one segment, "a/b". Decoding first would give
  // five segments instead of four.
  EXPECT_EQ(request.path_segments(), (std::vector<std::string>{"api", "v2", "a/b", "c"}));
}

TEST(HttpServer, KeepsNoLogWhenTurnedOff) {
  HttpServer::Options options;
  options.keep_request_log = false;
  auto server =
      HttpServer::start([](const Request& r) { return Response::text(200, r.body); }, options)
          .value();
  RawClient client(server->port());
  client.send("PUT /x HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\nconnection: close\r\n\r\nabc");
  // The echoed body shows that the handler still receives the full request without a log.
  EXPECT_THAT(client.read_all(), testing::EndsWith("\r\n\r\nabc"));
  EXPECT_TRUE(server->requests().empty());
}

TEST(HttpServer, ServesSeveralRequestsOnOneConnectionAndAnswersExpectContinue) {
  auto server = HttpServer::start([](const Request& r) {
                  return Response::text(200, r.method + " " + r.body);
                }).value();
  RawClient client(server->port());
  client.send("GET /one HTTP/1.1\r\nhost: x\r\n\r\n");
  // The body is the method, a space and an empty request body, hence the trailing space in the
  // marker.
  EXPECT_THAT(client.read_until_seen("GET "), testing::EndsWith("\r\n\r\nGET "));
  client.send("PUT /two HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\ncontent-length: 3\r\n\r\n");
  // The client holds the body back until this interim reply; equality also shows that no final
  // reply came early.
  EXPECT_EQ(client.read_until_seen("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("abc");
  EXPECT_THAT(client.read_until_seen("PUT abc"), testing::EndsWith("PUT abc"));
  // The interim reply adds no log entry: two requests, two entries, in order of arrival.
  ASSERT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(server->requests()[1].body, "abc");
}

TEST(HttpServer, CutsTheBodyOffAfterTheGivenBytesAndCloses) {
  auto server = HttpServer::start([](const Request&) {
                  Response response = Response::text(200, "0123456789");
                  // Counts body bytes only. The head is sent whole and still announces 10, so the
                  // client sees a body broken off after "0123".
                  response.cut_after = 4;
                  return response;
                }).value();
  RawClient client(server->port());
  client.send("GET / HTTP/1.1\r\nhost: x\r\n\r\n");  // keep-alive, yet the server closes
  std::string reply = client.read_all();
  EXPECT_THAT(reply, testing::HasSubstr("content-length: 10\r\n"));
  EXPECT_THAT(reply, testing::EndsWith("\r\n\r\n0123"));
}

TEST(HttpServer, KeepsAWrongContentLengthTheHandlerSets) {
  auto server = HttpServer::start([](const Request&) {
                  return Response::text(200, "abc").with_header("content-length", "2");
                }).value();
  RawClient client(server->port());
  client.send(closing_get("/"));
  std::string reply = client.read_all();
  EXPECT_THAT(reply, testing::HasSubstr("content-length: 2\r\n\r\n"));
  // The handler's value must replace the computed one, not stand beside it.
  EXPECT_EQ(reply.find("content-length: 3"), std::string::npos);
}

TEST(HttpServer, StreamsALargeBodyFromItsSource) {
  // 3145745 bytes: 48 blocks of 65536 and 17 more, so the size is no multiple of a large power of
  // two and a lost tail would show.
  constexpr std::uint64_t kSize = 3 * 1024 * 1024 + 17;
  auto server = HttpServer::start([](const Request&) {
                  Response response;
                  response.source =
                      BodySource{kSize, [](std::uint64_t offset, std::span<char> out) {
                                   for (std::size_t i = 0; i < out.size(); ++i) {
                                     // The value depends on the absolute offset, and 251 divides
                                     // no power of two, so a repeated or shifted block shows: byte
                                     // 0 is 0, but byte 65536 is 25.
                                     out[i] = static_cast<char>((offset + i) % 251);
                                   }
                                 }};
                  return response;
                }).value();
  RawClient client(server->port());
  client.send(closing_get("/big"));
  std::string reply = client.read_all();
  auto body_start = reply.find("\r\n\r\n") + 4;
  // Fatal on mismatch, because the indexing below relies on the full length.
  ASSERT_EQ(reply.size() - body_start, kSize);
  for (std::uint64_t i :
       {std::uint64_t{0}, std::uint64_t{65535}, std::uint64_t{65536}, kSize - 1}) {
    // Plain char may be signed; without the cast the last byte, 212, could compare as negative.
    EXPECT_EQ(static_cast<unsigned char>(reply[body_start + i]), i % 251) << i;
  }
}

TEST(HttpServer, ClosesWithoutReplyWhenAsked) {
  auto server = HttpServer::start([](const Request&) {
                  Response response;
                  response.close_without_reply = true;
                  return response;
                }).value();
  RawClient client(server->port());
  client.send(closing_get("/"));
  EXPECT_EQ(client.read_all(), "");
}

// A hanging or long-delayed reply must not keep stop from returning, and the
// client sees the connection close without any reply.
TEST(HttpServer, StopWakesHangingAndDelayedReplies) {
  for (bool hang : {true, false}) {
    // A fresh promise for each round, since a second set_value on the same one would throw.
    std::promise<void> handler_entered;
    auto entered = handler_entered.get_future();
    auto server = HttpServer::start([&](const Request&) {
                    Response response = Response::text(200, "late");
                    if (hang) {
                      response.hang = true;
                    } else {
                      response.delay = std::chrono::hours(1);
                    }
                    handler_entered.set_value();
                    return response;
                  }).value();
    RawClient client(server->port());
    client.send(closing_get("/"));
    // Without this wait, stop could run before the request reached the handler, and the empty
    // reply would prove nothing about waking it.
    entered.wait();
    // Stopping on another thread lets this one watch the connection meanwhile; the join then shows
    // that stop returned. A regression here blocks the test instead of failing an expectation.
    std::thread stopper([&] { server->stop(); });
    EXPECT_EQ(client.read_all(), "") << "hang=" << hang;
    stopper.join();
  }
}

TEST(HttpServer, ReportsABusyPort) {
  auto first = HttpServer::start([](const Request&) { return Response::empty(204); }).value();
  HttpServer::Options options;
  // The first server lives until the end of the test and so keeps the port occupied.
  options.port = first->port();
  auto second = HttpServer::start([](const Request&) { return Response::empty(204); }, options);
  EXPECT_FALSE(second.has_value());
}

}  // namespace
