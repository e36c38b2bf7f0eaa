// The socket server: start-up of the socket and the extension's folders, the
// accept loop with its peer check and connection cap, and the per-connection
// frame (read one line, run its op on the blocking pool, write one reply,
// close). A rebuild is started rather than run, and answers when it ends.
//
// Waiting runs on one I/O thread through Boost.Asio: the accept loop, and a
// connection waiting for its line, which costs a buffer and a timer, no
// thread. What has already arrived is read and answered on the spot; a long
// line is read a buffer at a time and parsed on the pool. Ops block, so they
// run on the blocking pool, which grows while all its threads are busy, so
// no op waits for another to end; the workers write their replies
// themselves, and a worker that has just answered watches the socket for a
// moment and serves the next connection itself, warm.
#include "quilo_ruzorur/fpipc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "internal.hpp"
#include "zavo_core/blocking_pool.hpp"
#include "zavo_core/log.hpp"
#include "zavo_core/text.hpp"
#include "zavo_core/unique_fd.hpp"
#include "zavo_state/paths.hpp"

namespace QuiloRuzorur::fpipc {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Socket = asio::local::stream_protocol::socket;

namespace {

constexpr std::size_t kReadBuffer = 8 * 1024;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

OpHandlers default_handlers() {
  OpHandlers handlers;
  handlers.fetch = [](const SharedContext& context, const Request::Fetch& request) {
    return do_fetch(*context, request.account, request.ulid);
  };
  handlers.thumbnail = [](const SharedContext& context, const Request::Thumbnail& request) {
    return do_thumbnail(*context, request.account, request.ulid);
  };
  handlers.create = [](const SharedContext& context, const Request::Create& request) {
    return do_create(*context, request.account, request.parent, request.name, request.path);
  };
  handlers.modify = [](const SharedContext& context, const Request::Modify& request) {
    return do_modify(*context, request.account, request.ulid, request.is_folder, request.path,
                     request.name, request.parent);
  };
  handlers.remove = [](const SharedContext& context, const Request::Delete& request) {
    return do_delete(*context, request.account, request.ulid, request.is_folder);
  };
  handlers.rebuild = [](const SharedContext& context, const Request::Rebuild& request,
                        OpHandlers::Answer answer) {
    do_rebuild(*context, request.account,
               [answer = std::move(answer)](Response response) { answer(std::move(response)); });
  };
  // The first two steps of fetch and thumbnail; the ops repeat them, which
  // costs nothing and keeps each op whole on its own.
  handlers.precheck = [](const SharedContext& context,
                         const Request& request) -> zavo_core::Result<void> {
    const auto check = [&](const std::string& account,
                           const std::string& ulid) -> zavo_core::Result<void> {
      if (!is_ulid(ulid)) return zavo_core::fail(detail::message_error("invalid item id"));
      ZAVO_TRY(runtime, running_account(*context, account));
      static_cast<void>(runtime);
      return {};
    };
    if (const auto* fetch = std::get_if<Request::Fetch>(&request.op)) {
      return check(fetch->account, fetch->ulid);
    }
    if (const auto* thumbnail = std::get_if<Request::Thumbnail>(&request.op)) {
      return check(thumbnail->account, thumbnail->ulid);
    }
    return {};
  };
  return handlers;
}

class Connection;

namespace {

// A pool of the server's own, for when none is handed in: a thread for every
// connection that may be open, and one for a worker watching the socket, so
// that no op ever waits for a thread.
std::shared_ptr<zavo_core::BlockingPool> own_pool(std::size_t max_connections) {
  zavo_core::BlockingPoolOptions options;
  options.max_threads = max_connections + 1;
  options.name = "fpipc";
  return std::make_shared<zavo_core::BlockingPool>(std::move(options));
}

}  // namespace

struct Server::Impl {
  Impl(SharedContext shared, ServerOptions given)
      : context(std::move(shared)),
        options(std::move(given)),
        pool(options.pool ? options.pool : own_pool(options.max_connections)),
        acceptor(io),
        pause(io),
        recheck(io) {}

  void accept_next();
  // Takes one connection off the listening socket, within the cap.
  void accept_one();
  // The connection for an accepted descriptor once its peer has passed the
  // check; nothing when it is refused. The slot is reserved already.
  std::shared_ptr<Connection> admit(int fd);
  // Runs the request's op: on this thread when it is a worker's, otherwise
  // on the blocking pool.
  void dispatch(const std::shared_ptr<Connection>& connection, Request request, bool on_worker);
  // Starts a rebuild, which answers later from the thread that ends it; the
  // connection holds no thread meanwhile.
  void start_rebuild(const std::shared_ptr<Connection>& connection, Request request);
  // Hands `work` to the blocking pool; the worker then stays warm for the
  // next connection. False when the pool takes no more work.
  bool run_on_pool(std::function<void()> work);
  void serve_while_warm();
  bool leave_to_warm_worker();
  void stop_watching();

  // Slots of open connections: one is taken before an accept and given back
  // when the connection's descriptor is closed.
  bool reserve_slot();
  void release_slot();

  // Declared before the I/O context: connections that its destruction drops
  // still give their slots back.
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> open{0};
  // The accept loop waits for a slot: every connection is running an op.
  std::atomic<bool> accept_paused{false};
  // Work handed to the pool and not yet ended; the destructor waits for it.
  std::mutex tasks_mutex;
  std::condition_variable tasks_done;
  std::size_t tasks = 0;

  asio::io_context io;
  SharedContext context;
  ServerOptions options;
  std::shared_ptr<zavo_core::BlockingPool> pool;
  fs::path socket_path;
  asio::local::stream_protocol::acceptor acceptor;
  asio::steady_timer pause;
  asio::steady_timer recheck;
  // Connections still waiting for their request line, oldest first; the
  // first to go when a new peer needs a slot. I/O thread only.
  std::list<Connection*> waiting;
  const uid_t own_uid = ::geteuid();
  // A worker is watching the listening socket; the I/O thread has left a
  // connection to it.
  std::atomic<bool> lingering{false};
  std::atomic<bool> deferred{false};
  std::thread thread;
};

namespace {

using Clock = std::chrono::steady_clock;

// How long a worker that has just answered keeps watching the socket for the
// next connection, and how long it waits for that connection's line. A
// client working through several requests connects again within a few dozen
// microseconds; a thread that slept that briefly wakes at once and still has
// its caches, where the I/O thread, asleep for the whole op, starts cold.
constexpr auto kWarmWindow = std::chrono::microseconds(500);

// Longest request line the I/O thread reads in one go and parses itself; a
// longer one is read a buffer at a time between other peers' events and
// parsed on the blocking pool, so a megabyte request stalls nobody.
constexpr std::size_t kInlineLineBytes = 8 * 1024;

// Waits up to `until` for `events` on `fd`; true when they came.
bool wait_for(int fd, short events, Clock::time_point until) {
  for (;;) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                           static_cast<long>(ns % 1'000'000'000)};
    pollfd watched{fd, events, 0};
    const int ready = ::ppoll(&watched, 1, &timeout, nullptr);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace

// One exchange. Lives as long as an operation on it is pending; holds one of
// the server's connection slots until its descriptor is closed.
//
// A connection starts as a bare descriptor: what has already arrived is read
// and answered straight away, which is how nearly every request goes. Only a
// peer that has not sent its whole line yet, or a reply too large for the
// socket's buffer, brings the descriptor to the I/O thread's reactor (with
// the read time-out counted from the accept, so that a peer trickling bytes
// cannot stretch it).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl* server, int fd)
      : server_(server), raw_(fd), accepted_at_(Clock::now()) {}
  ~Connection() { give_slot_back(); }

  // Reads what has arrived and goes on from there. On a worker, the line is
  // given a short while to arrive before the reactor takes over.
  void start(bool on_worker) {
    on_worker_ = on_worker;
    if (read_arrived()) return;
    if (on_worker) {
      const auto until = Clock::now() + kWarmWindow;
      while (wait_for(raw_.get(), POLLIN, until)) {
        if (read_arrived()) return;
      }
      on_worker_ = false;
      asio::post(server_->io, [self = shared_from_this()] { self->wait_in_reactor(); });
      return;
    }
    wait_in_reactor();
  }

  // Answers and closes; called by whichever thread holds the exchange, with
  // nothing else pending on it. A reply that fits into the socket's buffer
  // (nearly all do) goes out from the calling thread; the I/O thread writes
  // the rest of a longer one.
  void reply(const Response& response) {
    out_ = response.serialise();
    const int fd = registered_ ? socket_->native_handle() : raw_.get();
    std::size_t sent = 0;
    while (sent < out_.size()) {
      const auto n =
          ::send(fd, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return finish(errno_text(errno));
    }
    if (sent == out_.size()) return close_after_reply();
    out_.erase(0, sent);
    asio::post(server_->io, [self = shared_from_this()] {
      if (self->register_socket()) self->write_rest();
    });
  }

  // Closes a connection that is still waiting for its line, to give its
  // slot to a new peer. I/O thread only.
  void evict() { finish("closed for a new connection: too many open"); }

 private:
  // Reads until nothing more has arrived; true once the exchange has moved
  // on (answered, handed to an op or ended). The I/O thread leaves a long
  // line to the reactor, which reads it between other peers' events.
  bool read_arrived() {
    for (;;) {
      if (!on_worker_ && line_.size() >= kInlineLineBytes) return false;
      const auto n = ::recv(raw_.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (n > 0) {
        if (take(static_cast<std::size_t>(n))) return true;
        continue;
      }
      if (n == 0) {
        line_complete();
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      finish(errno_text(errno));
      return true;
    }
  }

  // Hands the descriptor to the reactor and waits there for the rest of the
  // line. Runs on the I/O thread.
  void wait_in_reactor() {
    if (!register_socket()) return;
    waiting_ = server_->waiting.insert(server_->waiting.end(), this);
    timer_.emplace(server_->io);
    timer_->expires_at(accepted_at_ + server_->options.read_timeout);
    timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->line_done_) return;
      self->timed_out_ = true;
      boost::system::error_code ignored;
      self->socket_->cancel(ignored);
    });
    read_more();
  }

  bool register_socket() {
    if (registered_) return true;
    boost::system::error_code ec;
    socket_.emplace(server_->io);
    socket_->assign(asio::local::stream_protocol(), raw_.get(), ec);
    if (ec) {
      finish(ec.message());
      return false;
    }
    static_cast<void>(raw_.release());
    registered_ = true;
    return true;
  }

  void write_rest() {
    asio::async_write(
        *socket_, asio::buffer(out_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          if (ec) return self->finish(ec.message());
          self->close_after_reply();
        });
  }

  void close_after_reply() {
    if (registered_) {
      boost::system::error_code ignored;
      socket_->shutdown(Socket::shutdown_send, ignored);
    } else {
      ::shutdown(raw_.get(), SHUT_WR);
    }
    close_descriptor();
  }

  void close_descriptor() {
    if (registered_) {
      boost::system::error_code ignored;
      socket_->close(ignored);
    } else {
      static_cast<void>(raw_.close());
    }
    give_slot_back();
  }

  void give_slot_back() {
    if (!holds_slot_) return;
    holds_slot_ = false;
    server_->release_slot();
  }

  void read_more() {
    socket_->async_read_some(asio::buffer(buffer_),
                             [self = shared_from_this()](const boost::system::error_code& ec,
                                                         std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(const boost::system::error_code& ec, std::size_t n) {
    if (ended_) return;
    if (timed_out_) return finish("read timed out");
    if (ec == asio::error::eof) return line_complete();
    if (ec) return finish(ec.message());
    if (!take(n)) read_more();
  }

  // Takes `n` bytes just read into the buffer; true once the line is
  // complete or over the cap, and the exchange has moved on.
  bool take(std::size_t n) {
    const std::size_t room = kMaxLineBytes - line_.size();
    const std::size_t scanned = std::min(n, room);
    const auto* begin = buffer_.data();
    const auto* feed = static_cast<const char*>(std::memchr(begin, '\n', scanned));
    if (feed != nullptr) {
      // Whatever follows the line feed is never looked at.
      line_.append(begin, static_cast<std::size_t>(feed - begin) + 1);
      line_complete();
      return true;
    }
    line_.append(begin, scanned);
    if (line_.size() < kMaxLineBytes) return false;
    stop_timer();
    reply(Response::malformed("request line longer than " + std::to_string(kMaxLineBytes) +
                              " bytes"));
    return true;
  }

  // The line is read; a long one is checked and parsed on the pool.
  void line_complete() {
    stop_timer();
    if (on_worker_ || line_.size() <= kInlineLineBytes) return parse_and_dispatch();
    const bool queued =
        server_->run_on_pool([self = shared_from_this()] { self->parse_and_dispatch(true); });
    if (!queued) finish("the server is shutting down");
  }

  void parse_and_dispatch(bool now_on_worker = false) {
    if (now_on_worker) on_worker_ = true;
    if (!zavo_core::text::is_utf8(line_)) {
      return finish("request is not valid UTF-8");
    }
    auto request = parse_request(line_);
    line_.clear();
    line_.shrink_to_fit();
    if (!request) return reply(Response::malformed(request.error()));
    server_->dispatch(shared_from_this(), std::move(*request), on_worker_);
  }

  // The line is complete, over the cap or given up: no more reading, and no
  // longer among the connections that a new peer may displace.
  void stop_timer() {
    line_done_ = true;
    if (timer_) timer_->cancel();
    if (waiting_) {
      server_->waiting.erase(*waiting_);
      waiting_.reset();
    }
  }

  // Ends the exchange without (the rest of) a reply.
  void finish(std::optional<std::string> failure) {
    if (ended_) return;
    ended_ = true;
    if (!line_done_) stop_timer();
    close_descriptor();
    if (failure) detail::log()->debug("FileProvider IPC request failed: {}", *failure);
  }

  Server::Impl* server_;          // outlives every connection
  zavo_core::UniqueFd raw_;       // until the reactor takes the descriptor over
  std::optional<Socket> socket_;  // made when the reactor takes over
  bool registered_ = false;
  bool holds_slot_ = true;
  std::optional<asio::steady_timer> timer_;
  std::optional<std::list<Connection*>::iterator> waiting_;
  Clock::time_point accepted_at_;
  bool on_worker_ = false;
  std::array<char, kReadBuffer> buffer_;  // holds only what a read put there
  std::string line_;
  std::string out_;
  bool timed_out_ = false;
  bool line_done_ = false;
  bool ended_ = false;
};

namespace {

// The op's failure event. The fields are the request's own texts, cut to a
// bounded length like the message, which may quote them.
void log_failure(const Request& request, const zavo_core::ErrorChain& error) {
  using zavo_core::log::bounded;
  const auto log = detail::log();
  const std::string message = bounded(error.text());
  std::visit(
      [&](const auto& op) {
        using R = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<R, Request::Fetch>) {
          log->warn("fetch failed: {} account={} ulid={}", message, bounded(op.account),
                    bounded(op.ulid));
        } else if constexpr (std::is_same_v<R, Request::Thumbnail>) {
          log->debug("thumbnail failed: {} account={} ulid={}", message, bounded(op.account),
                     bounded(op.ulid));
        } else if constexpr (std::is_same_v<R, Request::Create>) {
          log->warn("create failed: {} account={} name={}", message, bounded(op.account),
                    bounded(op.name));
        } else if constexpr (std::is_same_v<R, Request::Modify>) {
          log->warn("modify failed: {} account={} ulid={}", message, bounded(op.account),
                    bounded(op.ulid));
        } else if constexpr (std::is_same_v<R, Request::Delete>) {
          log->warn("delete failed: {} account={} ulid={}", message, bounded(op.account),
                    bounded(op.ulid));
        }
        // A failed rebuild has no event of its own.
      },
      request.op);
}

template <class R>
zavo_core::Result<Response> run_handler(const OpHandlers::Handler<R>& handler,
                                        const SharedContext& context, const R& request,
                                        std::string_view op) {
  if (!handler)
    return zavo_core::fail(detail::message_error(std::string(op) + " is not available"));
  try {
    return handler(context, request);
  } catch (const std::exception& error) {
    return zavo_core::fail(detail::message_error(error.what()));
  }
}

// The reply to an op's result; a failure is logged first.
Response answer(const Request& request, zavo_core::Result<Response> result) {
  if (result) return std::move(*result);
  log_failure(request, result.error());
  return Response::from_error(result.error());
}

Response run_op(const OpHandlers& handlers, const SharedContext& context, const Request& request) {
  auto result = std::visit(
      [&](const auto& op) -> zavo_core::Result<Response> {
        using R = std::decay_t<decltype(op)>;
        const auto name = request.op_name();
        if constexpr (std::is_same_v<R, Request::Fetch>) {
          return run_handler(handlers.fetch, context, op, name);
        } else if constexpr (std::is_same_v<R, Request::Create>) {
          return run_handler(handlers.create, context, op, name);
        } else if constexpr (std::is_same_v<R, Request::Modify>) {
          return run_handler(handlers.modify, context, op, name);
        } else if constexpr (std::is_same_v<R, Request::Delete>) {
          return run_handler(handlers.remove, context, op, name);
        } else if constexpr (std::is_same_v<R, Request::Thumbnail>) {
          return run_handler(handlers.thumbnail, context, op, name);
        } else {
          // Started by start_rebuild instead, never run here.
          return zavo_core::fail(detail::message_error(std::string(name) + " is not available"));
        }
      },
      request.op);
  return answer(request, std::move(result));
}

}  // namespace

void Server::Impl::dispatch(const std::shared_ptr<Connection>& connection, Request request,
                            bool on_worker) {
  if (options.handlers.precheck) {
    if (auto checked = options.handlers.precheck(context, request); !checked) {
      return connection->reply(answer(request, zavo_core::fail(std::move(checked.error()))));
    }
  }
  if (std::holds_alternative<Request::Rebuild>(request.op)) {
    return start_rebuild(connection, std::move(request));
  }
  if (on_worker) return connection->reply(run_op(options.handlers, context, request));
  // Dropped by a pool that is shutting down, the connection closes unanswered.
  static_cast<void>(run_on_pool([self = this, connection, request = std::move(request)] {
    connection->reply(run_op(self->options.handlers, self->context, request));
  }));
}

void Server::Impl::start_rebuild(const std::shared_ptr<Connection>& connection, Request request) {
  const auto& handler = options.handlers.rebuild;
  if (!handler) {
    return connection->reply(
        answer(request, zavo_core::fail(detail::message_error("rebuild is not available"))));
  }
  // Counted as running work: the server outlives the answer.
  {
    std::lock_guard lock(tasks_mutex);
    ++tasks;
  }
  const Request::Rebuild op = std::get<Request::Rebuild>(request.op);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  const OpHandlers::Answer respond = [self = this, connection, request = std::move(request),
                                      answered](zavo_core::Result<Response> result) {
    if (answered->exchange(true)) return;
    connection->reply(answer(request, std::move(result)));
    std::lock_guard lock(self->tasks_mutex);
    if (--self->tasks == 0) self->tasks_done.notify_all();
  };
  try {
    handler(context, op, respond);
  } catch (const std::exception& error) {
    respond(zavo_core::fail(detail::message_error(error.what())));
  }
}

bool Server::Impl::run_on_pool(std::function<void()> work) {
  {
    std::lock_guard lock(tasks_mutex);
    ++tasks;
  }
  const auto ended = [self = this] {
    std::lock_guard lock(self->tasks_mutex);
    if (--self->tasks == 0) self->tasks_done.notify_all();
  };
  const bool queued = pool->spawn([self = this, work = std::move(work), ended]() mutable {
    {
      // What the work holds (its connection) goes before the server may.
      auto job = std::move(work);
      if (!self->stopping) {
        job();
        self->serve_while_warm();
      }
    }
    ended();
  });
  if (!queued) ended();
  return queued;
}

// Serves the connections that arrive within the warm window of the last one,
// on this worker, while nothing waits for a worker. One worker at a time
// watches, and the I/O thread leaves the connections to it meanwhile; while
// the worker serves one, the I/O thread accepts the others.
void Server::Impl::serve_while_warm() {
  const int listening = acceptor.native_handle();
  while (!stopping && pool->queued() == 0) {
    if (lingering.exchange(true)) return;
    const bool arrived = wait_for(listening, POLLIN, Clock::now() + kWarmWindow);
    // Without a free slot the I/O thread decides whom to let in.
    const bool reserved = arrived && reserve_slot();
    // A failure here is the I/O thread's to report.
    const int fd =
        reserved ? ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK) : -1;
    if (reserved && fd < 0) release_slot();
    stop_watching();
    if (fd < 0) return;
    if (auto connection = admit(fd)) connection->start(/*on_worker=*/true);
  }
}

// On the I/O thread, woken by a connection: true when a worker is watching
// and takes it; this thread looks again once the worker stops watching.
bool Server::Impl::leave_to_warm_worker() {
  deferred = true;
  if (!lingering) {
    deferred = false;
    return false;
  }
  // The worker cancels this as it stops watching; the expiry only backs
  // that up.
  recheck.expires_after(2 * kWarmWindow);
  recheck.async_wait([self = this](const boost::system::error_code&) {
    if (!self->stopping) self->accept_next();
  });
  return true;
}

void Server::Impl::stop_watching() {
  lingering = false;
  if (deferred.exchange(false)) asio::post(io, [self = this] { self->recheck.cancel(); });
}

bool Server::Impl::reserve_slot() {
  std::size_t taken = open.load();
  do {
    if (taken >= options.max_connections) return false;
  } while (!open.compare_exchange_weak(taken, taken + 1));
  return true;
}

void Server::Impl::release_slot() {
  open.fetch_sub(1);
  // The accept loop waits for the first slot that comes free.
  if (accept_paused.exchange(false) && !stopping) {
    asio::post(io, [self = this] {
      if (!self->stopping) self->accept_next();
    });
  }
}

void Server::Impl::accept_next() {
  acceptor.async_wait(asio::socket_base::wait_read,
                      [self = this](const boost::system::error_code& ec) {
                        if (self->stopping) return;
                        if (ec) {
                          detail::log()->warn("FileProvider IPC accept failed: {}", ec.message());
                          self->pause.expires_after(self->options.accept_pause);
                          self->pause.async_wait([self](const boost::system::error_code& waited) {
                            if (!waited && !self->stopping) self->accept_next();
                          });
                          return;
                        }
                        if (self->leave_to_warm_worker()) return;
                        self->accept_one();
                      });
}

// At the cap, the connection that has waited longest for its line makes way
// for the new peer: it had its chance, and a peer flooding the socket with
// idle connections must not lock out the ones that have something to ask.
// When every connection is running an op, new peers wait in the listen
// backlog until one ends.
void Server::Impl::accept_one() {
  while (!reserve_slot()) {
    if (waiting.empty()) {
      accept_paused = true;
      // A slot may have come free before the flag was up.
      if (open.load() < options.max_connections && accept_paused.exchange(false)) continue;
      return;
    }
    waiting.front()->evict();
  }
  const int fd =
      ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    release_slot();
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) {
      return accept_next();
    }
    detail::log()->warn("FileProvider IPC accept failed: {}", errno_text(error));
    pause.expires_after(options.accept_pause);
    pause.async_wait([self = this](const boost::system::error_code& waited) {
      if (!waited && !self->stopping) self->accept_next();
    });
    return;
  }
  if (auto connection = admit(fd)) connection->start(/*on_worker=*/false);
  accept_next();
}

std::shared_ptr<Connection> Server::Impl::admit(int fd) {
  // Only this user's processes are served; the socket's mode is the first
  // line of defence, this check the second.
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    detail::log()->warn("FileProvider IPC accept failed: {}", errno_text(errno));
    ::close(fd);
    release_slot();
    return nullptr;
  }
  if (peer.uid != own_uid) {
    detail::log()->warn("FileProvider IPC peer refused: uid {}", peer.uid);
    ::close(fd);
    release_slot();
    return nullptr;
  }
  return std::make_shared<Connection>(this, fd);
}

namespace {

// Creates, restricts, binds and listens; the error text on failure.
tl::expected<int, std::string> bind_socket(const fs::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) {
    return tl::unexpected(std::string("paths must not contain interior null bytes"));
  }
  sockaddr_un address{};
  if (text.size() >= sizeof(address.sun_path) || text.size() >= 104) {
    return tl::unexpected(std::string("path must be shorter than SUN_LEN"));
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.data(), text.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(errno_text(errno));
  auto failed = [fd](int error) {
    ::close(fd);
    return tl::unexpected(errno_text(error));
  };
  // The socket file takes its mode from the socket at bind time: restrict
  // it first, so that the file is never wider than 0600, whatever the
  // process's file-creation mask (which other threads rely on).
  if (::fchmod(fd, 0600) != 0) return failed(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return failed(errno);
  }
  if (::listen(fd, SOMAXCONN) != 0) return failed(errno);
  int changed = 0;
  do {
    changed = ::chmod(text.c_str(), 0600);
  } while (changed != 0 && errno == EINTR);
  if (changed != 0) {
    const int error = errno;
    ::unlink(text.c_str());
    return failed(error);
  }
  return fd;
}

}  // namespace

std::unique_ptr<Server> Server::start(SharedContext context, ServerOptions options) {
  const fs::path shared =
      options.shared_dir.empty() ? zavo_state::paths::shared_data_dir() : options.shared_dir;
  const fs::path socket_path = shared / "fp.sock";

  // Preparing the folders is best effort: an op that later needs a missing
  // folder reports its own error.
  detail::check_cache_folders(shared);
  std::error_code ignored;
  fs::remove(socket_path, ignored);

  const std::string quoted_path = zavo_core::log::quoted(socket_path.native());
  auto fd = bind_socket(socket_path);
  if (!fd) {
    detail::log()->error("FileProvider IPC socket unavailable: {} path={}", fd.error(),
                         quoted_path);
    return nullptr;
  }

  auto impl = std::make_unique<Impl>(std::move(context), std::move(options));
  impl->socket_path = socket_path;
  boost::system::error_code ec;
  impl->acceptor.assign(asio::local::stream_protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    detail::log()->error("FileProvider IPC socket unavailable: {} path={}", ec.message(),
                         quoted_path);
    return nullptr;
  }
  detail::log()->info("FileProvider IPC listening path={}", quoted_path);

  impl->accept_next();
  impl->thread = std::thread([io = &impl->io] {
    auto guard = asio::make_work_guard(*io);
    io->run();
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  impl_->stopping = true;
  // The I/O thread first: it is what hands work to the pool.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Running ops finish; the replies they post are dropped with the I/O
  // context, which drops the connections still open.
  {
    std::unique_lock lock(impl_->tasks_mutex);
    impl_->tasks_done.wait(lock, [&] { return impl_->tasks == 0; });
  }
  if (!impl_->options.pool) impl_->pool->shut_down();
}

const fs::path& Server::socket_path() const { return impl_->socket_path; }

void serve(SharedContext context, std::shared_ptr<zavo_core::BlockingPool> pool) {
  static std::once_flag started;
  std::call_once(started, [&] {
    ServerOptions options;
    options.pool = std::move(pool);
    // Kept until the process ends; never destroyed, so that no exit-time
    // destructor races the I/O thread.
    auto* server = Server::start(std::move(context), std::move(options)).release();
    (void)server;
  });
}

}  // namespace QuiloRuzorur::fpipc
