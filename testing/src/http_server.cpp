/*
 * Serves HTTP/1.1 on a loopback address with blocking sockets: one thread accepts connections, and
 * a thread per connection reads requests, calls the handler and writes its reply. A reply can be
 * delayed, hung, trickled, chunked or cut short as its fields say. `Impl::mutex` guards the stop
 * flag, the handler, the arrival count, the request log and the set of open sockets. Stopping sets
 * the flag, shuts the sockets down so that blocked calls return, and then joins the threads; a
 * handler must not call it, since it would join the thread the handler runs on.
 */
#include "zavo_testing/http_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "zavo_core/text.hpp"

namespace zavo_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Percent-decoding that leaves a malformed escape as it is; in a query a "+"
// is a space (a "%2B" stays a plus).
std::string percent_decode(std::string_view text, bool plus_is_space) {
  // In a path "+" is an ordinary character, so "a+b" stays "a+b" there.
  if (!plus_is_space) return zavo_core::text::percent_decode(text);
  std::string spaced(text);
  // The replacement has to come before the decoding: "a%2Bb+c" becomes "a%2Bb c" and then "a+b c".
  // The other way round, the decoded plus would turn into a space too.
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return zavo_core::text::percent_decode(spaced);
}

// When a name occurs more than once, the first value wins.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (zavo_core::text::equal_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

// Informational, 204 and 304 replies end with their head. `respond` then writes no length and no
// body bytes, even if the response carries a body.
bool status_has_body(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

std::string reason_phrase(unsigned status) {
  // The status may be a number the enum does not name; Beast has a placeholder phrase for those,
  // so the status line is still complete.
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(reason.data(), reason.size());
}

}  // namespace

// ---- Request / Response -------------------------------------------------

std::optional<std::string> Request::header(std::string_view name) const {
  return find_header(headers, name);
}

// Keeps the order and the duplicates of the query and skips empty pairs: "a=1&&b&c=x=y" gives
// ("a","1"), ("b",""), ("c","x=y").
std::vector<std::pair<std::string, std::string>> Request::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // Names and values are decoded after the split, so an encoded "%26" or "%3D" ends up inside
    // its name or value and does not act as a separator.
    pairs.emplace_back(percent_decode(name, true), percent_decode(value, true));
  }
  return pairs;
}

// Compares decoded names, case included. A name without "=" yields an empty string, which differs
// from nothing for an absent name; of duplicates the first counts.
std::optional<std::string> Request::query_value(std::string_view name) const {
  for (auto& [key, value] : query_pairs()) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The result has at least one element: "/" gives one empty segment, and "/a/b/" gives "a", "b" and
// an empty last one.
std::vector<std::string> Request::path_segments() const {
  std::vector<std::string> segments;
  std::string_view rest = path;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (true) {
    auto slash = rest.find('/');
    // Decoding after the split keeps "a%2Fb" one segment, "a/b".
    segments.push_back(percent_decode(rest.substr(0, slash), false));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segments;
}

// Sets no length header; `respond` works it out when it writes the head.
Response Response::text(unsigned status, std::string body, std::string content_type) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  response.headers.emplace_back("content-type", std::move(content_type));
  return response;
}

Response Response::json(unsigned status, std::string body) {
  return text(status, std::move(body), "application/json");
}

Response Response::empty(unsigned status) {
  Response response;
  response.status = status;
  return response;
}

// Appends without replacing, so adding a name twice sends the header twice.
Response& Response::with_header(std::string name, std::string value) & {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// The overload for temporaries hands back an rvalue, so a chain such as
// `Response::empty(204).with_header(...)` is moved into its target, not copied.
Response&& Response::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

std::optional<std::string> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

// ---- Server -------------------------------------------------------------

struct HttpServer::Impl {
  Options options;
  // No thread runs this context, because the socket calls here are the blocking ones. It is
  // declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;

  mutable std::mutex mutex;
  // Wakes replies that are waiting in a delay, a hang or between trickled bytes.
  std::condition_variable stopped_signal;
  bool stopping = false;
  Handler handler;
  // Numbers requests from 1 under the same lock that appends to `log`, so both follow one order.
  std::uint64_t arrivals = 0;
  std::vector<Request> log;
  // Sockets being served, so that stop can wake their blocking reads.
  std::set<int> live_sockets;

  // The flag is shared with the running thread, which sets it as its last act; a join after seeing
  // it set returns almost at once.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;  // touched by the accept thread and stop only

  void accept_loop();
  void reap_finished_workers();
  void serve(tcp::socket socket);
  // Sends one reply; false when the connection must be closed afterwards.
  bool respond(tcp::socket& socket, const Response& response);
  // `limit` below `total` means the body is to be cut off after `limit` bytes.
  bool send_chunked(tcp::socket& socket, const Response& response, std::uint64_t limit,
                    std::uint64_t total);
  // Waits for `delay` or for stop; false when the server is stopping.
  bool wait_unless_stopping(std::optional<std::chrono::milliseconds> delay);
};

// Runs before a new worker is added, so finished threads do not pile up over many connections.
// Busy workers are skipped, which keeps accepting from blocking on them.
void HttpServer::Impl::reap_finished_workers() {
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
}

void HttpServer::Impl::accept_loop() {
  while (true) {
    beast::error_code ec;
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    {
      // The check and the insertion share one lock with `stop`. Either `stop` finds this
      // descriptor in the set and shuts it down, or the flag is already set and the loop ends;
      // otherwise a worker could block in a read that nobody wakes.
      std::lock_guard lock(mutex);
      if (stopping) return;
      // A failed accept while running does not end the server; the loop tries again.
      if (ec) continue;
      live_sockets.insert(socket.native_handle());
    }
    {
      // Replies go out as head and body writes; without this, delayed ACKs
      // add ~40 ms to every exchange on a kept-alive connection.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
    }
    reap_finished_workers();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, done, s = std::move(socket)]() mutable {
      serve(std::move(s));
      done->store(true);
    });
    workers.push_back(Worker{std::move(thread), std::move(done)});
  }
}

// The predicate is tested before waiting, so a stop that came earlier is not missed. Without a
// delay the wait ends at stop and the result is false.
bool HttpServer::Impl::wait_unless_stopping(std::optional<std::chrono::milliseconds> delay) {
  std::unique_lock lock(mutex);
  if (delay) {
    stopped_signal.wait_for(lock, *delay, [this] { return stopping; });
  } else {
    stopped_signal.wait(lock, [this] { return stopping; });
  }
  return !stopping;
}

void HttpServer::Impl::serve(tcp::socket socket) {
  // Lives across requests because a read may take in bytes of the next one on the same connection.
  beast::flat_buffer buffer;
  while (true) {
    // A parser handles one message, so each round needs a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(options.body_limit);
    beast::error_code ec;
    // The head is read by itself so that a client that sent "Expect: 100-continue" gets its
    // go-ahead before the server waits for the body.
    http::read_header(socket, buffer, parser, ec);
    if (ec) break;
    auto expect = parser.get()[http::field::expect];
    if (zavo_core::text::equal_ignoring_ascii_case(std::string_view(expect.data(), expect.size()),
                                                   "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(socket, asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) break;
    }
    // A body above the limit fails here, and the connection closes without a reply.
    http::read(socket, buffer, parser, ec);
    if (ec) break;
    auto& message = parser.get();

    Request request;
    auto method = message.method_string();
    auto target = message.target();
    request.method.assign(method.data(), method.size());
    request.target.assign(target.data(), target.size());
    auto question = request.target.find('?');
    // Without a "?" the whole target is the path. Only the first one splits: "/a?b?c" has path
    // "/a" and query "b?c".
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    for (const auto& field : message) {
      auto name = field.name_string();
      auto value = field.value();
      request.headers.emplace_back(
          zavo_core::text::ascii_lower(std::string_view(name.data(), name.size())),
          std::string(value.data(), value.size()));
    }
    request.body = std::move(message.body());
    bool keep_alive = message.keep_alive();

    Handler current;
    {
      // The handler is copied under the lock and called outside it. Connections can then run
      // handlers in parallel, and a handler may itself call `set_handler` or `requests` without
      // deadlock.
      std::lock_guard lock(mutex);
      if (stopping) break;
      request.arrival = ++arrivals;
      if (options.keep_request_log) log.push_back(request);
      current = handler;
    }
    Response response;
    try {
      response = current ? current(request) : Response::text(404, "no handler");
    } catch (const std::exception& e) {
      // An exception that leaves a thread function ends the process, so a handler's
      // `std::exception` becomes a 500 with its text.
      response = Response::text(500, std::string("handler threw: ") + e.what());
    }
    if (!respond(socket, response) || !keep_alive) break;
  }
  {
    // The descriptor leaves the set before it is closed. Once closed, its number can be reused,
    // and `stop` would shut down a stranger's socket.
    std::lock_guard lock(mutex);
    live_sockets.erase(socket.native_handle());
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Delay, hang and closing are dealt with in this order, before a single byte is written.
bool HttpServer::Impl::respond(tcp::socket& socket, const Response& response) {
  if (response.delay.count() > 0 && !wait_unless_stopping(response.delay)) return false;
  if (response.hang) {
    wait_unless_stopping(std::nullopt);
    return false;
  }
  if (response.close_without_reply) return false;

  const bool has_body = status_has_body(response.status);
  std::string head =
      "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  if (has_body && response.chunked) {
    head += "transfer-encoding: chunked\r\n";
  } else if (has_body && !response.header("content-length") &&
             !response.header("transfer-encoding")) {
    // The announced length is that of the whole body even when it will be cut: ten bytes with
    // `cut_after` 4 announce 10 and send 4, so the client can tell that the reply is incomplete. A
    // length header set by the handler is sent unchanged.
    head += "content-length: " + std::to_string(response.body_size()) + "\r\n";
  }
  head += "\r\n";
  beast::error_code ec;
  asio::write(socket, asio::buffer(head), ec);
  if (ec) return false;
  if (!has_body) return true;

  std::uint64_t total = response.body_size();
  // A cut beyond the end of the body has no effect.
  std::uint64_t limit = response.cut_after ? std::min(*response.cut_after, total) : total;
  if (response.chunked) return send_chunked(socket, response, limit, total);
  if (response.trickle) {
    for (std::uint64_t offset = 0; offset < limit; ++offset) {
      char byte = 0;
      if (response.source) {
        response.source->read(offset, std::span<char>(&byte, 1));
      } else {
        byte = response.body[static_cast<std::size_t>(offset)];
      }
      asio::write(socket, asio::buffer(&byte, 1), ec);
      if (ec || !wait_unless_stopping(response.trickle)) return false;
    }
  } else if (response.source) {
    // Generated contents go out in pieces of 64 KiB, so a large body does not have to fit in
    // memory.
    std::vector<char> piece(64 * 1024);
    for (std::uint64_t offset = 0; offset < limit;) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), limit - offset));
      response.source->read(offset, std::span<char>(piece.data(), n));
      asio::write(socket, asio::buffer(piece.data(), n), ec);
      if (ec) return false;
      offset += n;
    }
  } else if (limit > 0) {
    asio::write(socket, asio::buffer(response.body.data(), static_cast<std::size_t>(limit)), ec);
    if (ec) return false;
  }
  // After a cut the connection has to close, or the client would wait for the remaining bytes.
  return !response.cut_after.has_value() || limit >= total;
}

bool HttpServer::Impl::send_chunked(tcp::socket& socket, const Response& response,
                                    std::uint64_t limit, std::uint64_t total) {
  std::vector<char> piece(64 * 1024);
  beast::error_code ec;
  for (std::uint64_t offset = 0; offset < limit;) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return false;
    }
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), limit - offset));
    if (response.source) {
      response.source->read(offset, std::span<char>(piece.data(), n));
    } else {
      std::copy_n(response.body.data() + offset, n, piece.data());
    }
    char size_line[32];
    // Chunk sizes are hexadecimal: a full piece is "10000", ten bytes are "a".
    const int length = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    asio::write(socket, asio::buffer(size_line, static_cast<std::size_t>(length)), ec);
    if (!ec) asio::write(socket, asio::buffer(piece.data(), n), ec);
    if (!ec) asio::write(socket, asio::buffer("\r\n", 2), ec);
    if (ec) return false;
    offset += n;
  }
  // A cut body lacks the closing zero chunk, which is how the client recognises it as incomplete.
  if (limit < total) return false;
  asio::write(socket, asio::buffer("0\r\n\r\n", 5), ec);
  return !ec;
}

// The address is read through `impl_`, as the parameter has been moved from by then; `impl_` must
// therefore be declared before `address_`.
HttpServer::HttpServer(std::unique_ptr<Impl> impl, std::uint16_t port)
    : impl_(std::move(impl)), port_(port), address_(impl_->options.address) {}

zavo_core::Result<std::unique_ptr<HttpServer>> HttpServer::start(Handler handler) {
  return start(std::move(handler), Options{});
}

zavo_core::Result<std::unique_ptr<HttpServer>> HttpServer::start(Handler handler, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->handler = std::move(handler);
  beast::error_code ec;
  beast::error_code address_error;
  const auto address = asio::ip::make_address_v4(options.address, address_error);
  if (address_error || !address.is_loopback()) {
    return zavo_core::fail(
        zavo_core::error::Error::other("not a loopback address: " + options.address));
  }
  tcp::endpoint endpoint(address, options.port);
  // Later steps are skipped after an error, so `ec` keeps the first failure.
  impl->acceptor.open(endpoint.protocol(), ec);
  // Lets a new server bind a port on which connections of an earlier one still linger.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return zavo_core::fail(
        zavo_core::ErrorChain(std::error_code(ec))
            .context("cannot listen on " + options.address + ":" + std::to_string(options.port)));
  }
  // For port 0 the system picks a free port, which has to be asked for after binding.
  auto port = impl->acceptor.local_endpoint().port();
  Impl* raw = impl.get();
  // The thread holds a plain pointer, which stays valid while the `unique_ptr` moves into the
  // server. The socket already listens, so clients can connect as soon as `start` returns.
  impl->accept_thread = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl), port));
}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::base_url() const {
  return "http://" + address_ + ":" + std::to_string(port_) + "/";
}

std::vector<Request> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

void HttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

void HttpServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

// A second call returns at once, so the destructor can follow an explicit stop.
void HttpServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Wakes the blocking accept and every blocking read or write.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->live_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stopped_signal.notify_all();
  // The accept thread is joined first because it changes the worker list; after that the list
  // stands still.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  for (auto& worker : impl_->workers) worker.thread.join();
  impl_->workers.clear();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace zavo_testing
