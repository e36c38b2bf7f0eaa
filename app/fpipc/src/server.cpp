// The socket server: start-up of the socket and the extension's folders, the
// accept loop with its peer check, and the per-connection frame (read one
// line, run its op on a worker pool, write one reply, close).
//
// All socket work runs on one I/O thread through Boost.Asio; a connection
// waiting for its line costs a buffer and a timer, no thread. Ops block, so
// they run on the worker pools and hand their reply back to the I/O thread.
#include "quilo_ruzorur/fpipc.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "internal.hpp"
#include "zavo_core/task_pool.hpp"
#include "zavo_core/text.hpp"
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
  handlers.rebuild = [](const SharedContext& context,
                        const Request::Rebuild& request) -> zavo_core::Result<Response> {
    return do_rebuild(*context, request.account);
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

struct Server::Impl {
  Impl(SharedContext shared, ServerOptions given)
      : context(std::move(shared)),
        options(std::move(given)),
        acceptor(io),
        pause(io),
        transfers(options.transfer_threads),
        quick(options.quick_threads) {}

  void accept_next();
  void accepted(int fd);
  void dispatch(const std::shared_ptr<Connection>& connection, Request request);

  asio::io_context io;
  SharedContext context;
  ServerOptions options;
  fs::path socket_path;
  asio::local::stream_protocol::acceptor acceptor;
  asio::steady_timer pause;
  zavo_core::TaskPool transfers;
  zavo_core::TaskPool quick;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

// One exchange. Lives as long as an operation on it is pending.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl* server, Socket socket)
      : server_(server), socket_(std::move(socket)), timer_(server_->io) {}

  void start() {
    timer_.expires_after(server_->options.read_timeout);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->line_done_) return;
      self->timed_out_ = true;
      boost::system::error_code ignored;
      self->socket_.cancel(ignored);
    });
    read_more();
  }

  // Called on the I/O thread with a reply.
  void reply(const Response& response) {
    out_ = response.serialise();
    write_rest();
  }

  // Called on the worker thread that ran the op, while nothing else is
  // pending on this connection. A reply that fits into the socket's buffer
  // (nearly all do) goes out from here, sparing a hop to the I/O thread; the
  // rest is written from the I/O thread.
  void reply_from_worker(const Response& response) {
    out_ = response.serialise();
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    const std::size_t sent = ec ? 0 : socket_.write_some(asio::buffer(out_), ec);
    if (!ec && sent == out_.size()) return closed_after_reply();
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      return finish(ec.message());
    }
    out_.erase(0, sent);
    asio::post(server_->io, [self = shared_from_this()] { self->write_rest(); });
  }

 private:
  void write_rest() {
    asio::async_write(
        socket_, asio::buffer(out_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          if (ec) return self->finish(ec.message());
          self->closed_after_reply();
        });
  }

  void closed_after_reply() {
    boost::system::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  void read_more() {
    socket_.async_read_some(asio::buffer(buffer_),
                            [self = shared_from_this()](const boost::system::error_code& ec,
                                                        std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(const boost::system::error_code& ec, std::size_t n) {
    if (timed_out_) return finish("read timed out");
    if (ec == asio::error::eof) return line_complete();
    if (ec) return finish(ec.message());

    const std::size_t room = kMaxLineBytes - line_.size();
    const std::size_t scanned = std::min(n, room);
    const auto* begin = buffer_.data();
    const auto* feed = static_cast<const char*>(std::memchr(begin, '\n', scanned));
    if (feed != nullptr) {
      // Whatever follows the line feed is never looked at.
      line_.append(begin, static_cast<std::size_t>(feed - begin) + 1);
      return line_complete();
    }
    line_.append(begin, scanned);
    if (line_.size() >= kMaxLineBytes) {
      stop_timer();
      return reply(Response::malformed("request line longer than " + std::to_string(kMaxLineBytes) +
                                       " bytes"));
    }
    read_more();
  }

  void line_complete() {
    stop_timer();
    if (zavo_core::text::lossy_utf8(line_) != line_) {
      return finish("request is not valid UTF-8");
    }
    auto request = parse_request(line_);
    line_.clear();
    line_.shrink_to_fit();
    if (!request) return reply(Response::malformed(request.error()));
    server_->dispatch(shared_from_this(), std::move(*request));
  }

  void stop_timer() {
    line_done_ = true;
    timer_.cancel();
  }

  // Ends the exchange without (the rest of) a reply. The read time-out is
  // stopped already once the line is complete.
  void finish(std::optional<std::string> failure) {
    if (!line_done_) stop_timer();
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (failure) detail::log()->debug("FileProvider IPC request failed: {}", *failure);
  }

  Server::Impl* server_;  // outlives every connection
  Socket socket_;
  asio::steady_timer timer_;
  std::array<char, kReadBuffer> buffer_{};
  std::string line_;
  std::string out_;
  bool timed_out_ = false;
  bool line_done_ = false;
};

namespace {

// The op's failure event; the fields are the request's own texts.
void log_failure(const Request& request, const zavo_core::ErrorChain& error) {
  const auto log = detail::log();
  const std::string message = error.text();
  std::visit(
      [&](const auto& op) {
        using R = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<R, Request::Fetch>) {
          log->warn("fetch failed: {} account={} ulid={}", message, op.account, op.ulid);
        } else if constexpr (std::is_same_v<R, Request::Thumbnail>) {
          log->debug("thumbnail failed: {} account={} ulid={}", message, op.account, op.ulid);
        } else if constexpr (std::is_same_v<R, Request::Create>) {
          log->warn("create failed: {} account={} name={}", message, op.account, op.name);
        } else if constexpr (std::is_same_v<R, Request::Modify>) {
          log->warn("modify failed: {} account={} ulid={}", message, op.account, op.ulid);
        } else if constexpr (std::is_same_v<R, Request::Delete>) {
          log->warn("delete failed: {} account={} ulid={}", message, op.account, op.ulid);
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
          return run_handler(handlers.rebuild, context, op, name);
        }
      },
      request.op);
  return answer(request, std::move(result));
}

bool is_transfer(const Request& request) {
  return std::holds_alternative<Request::Fetch>(request.op) ||
         std::holds_alternative<Request::Create>(request.op) ||
         std::holds_alternative<Request::Modify>(request.op);
}

}  // namespace

void Server::Impl::dispatch(const std::shared_ptr<Connection>& connection, Request request) {
  if (options.handlers.precheck) {
    if (auto checked = options.handlers.precheck(context, request); !checked) {
      return connection->reply(answer(request, zavo_core::fail(std::move(checked.error()))));
    }
  }
  auto& pool = is_transfer(request) ? transfers : quick;
  pool.spawn([self = this, connection, request = std::move(request)] {
    connection->reply_from_worker(run_op(self->options.handlers, self->context, request));
  });
}

void Server::Impl::accept_next() {
  acceptor.async_wait(asio::socket_base::wait_read, [self = this](
                                                        const boost::system::error_code& ec) {
    if (self->stopping) return;
    int fd = -1;
    std::string failure;
    if (ec) {
      failure = ec.message();
    } else {
      fd =
          ::accept4(self->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) {
          return self->accept_next();
        }
        failure = errno_text(error);
      }
    }
    if (fd < 0) {
      detail::log()->warn("FileProvider IPC accept failed: {}", failure);
      self->pause.expires_after(self->options.accept_pause);
      self->pause.async_wait([self](const boost::system::error_code& waited) {
        if (!waited && !self->stopping) self->accept_next();
      });
      return;
    }
    self->accepted(fd);
    self->accept_next();
  });
}

void Server::Impl::accepted(int fd) {
  // Only this user's processes are served; the socket's mode is the first
  // line of defence, this check the second.
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    detail::log()->warn("FileProvider IPC accept failed: {}", errno_text(errno));
    ::close(fd);
    return;
  }
  if (peer.uid != ::geteuid()) {
    detail::log()->warn("FileProvider IPC peer refused: uid {}", peer.uid);
    ::close(fd);
    return;
  }
  Socket socket(io);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    detail::log()->warn("FileProvider IPC accept failed: {}", ec.message());
    return;
  }
  std::make_shared<Connection>(this, std::move(socket))->start();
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
  std::error_code ignored;
  fs::create_directories(shared, ignored);
  fs::remove(socket_path, ignored);
  fs::remove_all(shared / "fp-cache", ignored);
  fs::create_directories(shared / "fp-cache", ignored);
  fs::remove_all(shared / "fp-upload", ignored);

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
  // Running ops finish first; the replies they post are dropped with the
  // I/O context.
  impl_->transfers.shut_down();
  impl_->quick.shut_down();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Destroying the I/O context drops the connections still open.
}

const fs::path& Server::socket_path() const { return impl_->socket_path; }

void serve(SharedContext context) {
  static std::once_flag started;
  std::call_once(started, [&] {
    // Kept until the process ends; never destroyed, so that no exit-time
    // destructor races the I/O thread.
    auto* server = Server::start(std::move(context), ServerOptions{}).release();
    (void)server;
  });
}

}  // namespace QuiloRuzorur::fpipc
