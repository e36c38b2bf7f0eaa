// A small HTTP/1.1 server on 127.0.0.1 for tests: every request goes to one
// handler callback, which decides exactly what is sent back, down to wrong
// lengths, cut-off bodies, delays and connections that never answer.
//
//   auto server = zavo_testing::HttpServer::start([](const zavo_testing::Request& r) {
//     return zavo_testing::Response::text(200, "hello");
//   }).value();
//   ... talk to server->base_url() ...
//   EXPECT_EQ(server->requests().at(0).path, "/x");
//
// Each connection is served on its own thread; the handler may be called from
// several threads at once and must be thread-safe. `stop` (also run by the
// destructor) wakes every waiting connection, closes every socket and joins
// every thread, so no handler runs after it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zavo_core/result.hpp"

namespace zavo_testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived. Header names are lower case; the path and the
// query are kept exactly as sent (still percent-encoded).
struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // the target before "?"
  std::string query;   // the target after "?", without it; empty when none
  HeaderList headers;  // in arrival order, names in lower case
  std::string body;
  // 1 for the first request the server took in, 2 for the next, ...: the
  // order of requests() (even when the log is off), given before the
  // handler is called.
  std::uint64_t arrival = 0;

  // The first header of that name (any case), or nothing.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The query's pairs in order, names and values percent-decoded ("+" is a space).
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> query_pairs() const;
  // The first query value of that name, decoded, or nothing.
  [[nodiscard]] std::optional<std::string> query_value(std::string_view name) const;
  // The path split at "/" with each segment percent-decoded; the leading
  // empty segment is dropped ("/a/b%2Fc" gives {"a", "b/c"}).
  [[nodiscard]] std::vector<std::string> path_segments() const;
};

// A body produced piece by piece, so that a reply of a gigabyte costs no
// memory: `read` fills `out` with the bytes at `offset`.
struct BodySource {
  std::uint64_t size = 0;
  std::function<void(std::uint64_t offset, std::span<char> out)> read;
};

// What the handler sends back. By default the reply carries "content-length"
// for its body; a handler that sets "content-length" itself (even a wrong one)
// gets exactly its own value. Replies 1xx, 204 and 304 get no length header.
struct Response {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  // When set, the body is produced from this source instead of `body`.
  std::optional<BodySource> source;

  // Raw behaviours, for faults:
  // wait this long before answering (cut short by stop);
  std::chrono::milliseconds delay{0};
  // never answer; the connection stays open until the server stops;
  bool hang = false;
  // close the connection without answering;
  bool close_without_reply = false;
  // send the head and only this many body bytes, then close the connection.
  std::optional<std::uint64_t> cut_after;
  // send the body in chunks ("transfer-encoding: chunked", no length); with
  // a source of size kEndless the body never ends.
  bool chunked = false;
  static constexpr std::uint64_t kEndless = UINT64_MAX;
  // send the body one byte at a time, this long apart (cut short by stop).
  std::optional<std::chrono::milliseconds> trickle;

  static Response text(unsigned status, std::string body, std::string content_type = "text/plain");
  static Response json(unsigned status, std::string body);
  static Response empty(unsigned status);

  Response& with_header(std::string name, std::string value) &;
  Response&& with_header(std::string name, std::string value) &&;
  // The first header of that name (any case), or nothing.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] std::uint64_t body_size() const { return source ? source->size : body.size(); }
};

using Handler = std::function<Response(const Request&)>;

class HttpServer {
 public:
  struct Options {
    // 0 picks a free port.
    std::uint16_t port = 0;
    // Largest request body accepted; a larger one closes the connection.
    std::uint64_t body_limit = std::uint64_t{512} << 20;
    // Whether `requests()` keeps what arrived. A long-running server that
    // takes large uploads turns it off: the log would hold every body.
    bool keep_request_log = true;
    // The IPv4 loopback address to listen on; another one than 127.0.0.1
    // (127.0.0.2, say) gives a test a second host of its own.
    std::string address = "127.0.0.1";
  };

  // Listens on the loopback address and serves until stopped.
  [[nodiscard]] static zavo_core::Result<std::unique_ptr<HttpServer>> start(Handler handler);
  [[nodiscard]] static zavo_core::Result<std::unique_ptr<HttpServer>> start(Handler handler,
                                                                            Options options);

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://<address>:<port>/".
  [[nodiscard]] std::string base_url() const;

  // Every request received so far, in arrival order (none when the log is off).
  [[nodiscard]] std::vector<Request> requests() const;
  void clear_requests();

  // Replaces the handler for requests that arrive from now on.
  void set_handler(Handler handler);

  // Stops accepting, wakes delayed and hanging replies, closes every
  // connection and joins every thread. Safe to call twice.
  void stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl, std::uint16_t port);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;
  std::string address_;
};

}  // namespace zavo_testing
