/*
 * Talks over a Unix-domain stream socket with blocking calls: `exchange` connects, sends the
 * request and collects the reply until the peer closes. A `Client` owns its descriptor, and -1
 * marks one that has been moved from.
 */
#include "zavo_testing/line_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace zavo_testing::line {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

zavo_core::Result<Client> Client::connect(const std::filesystem::path& path) {
  sockaddr_un address{};
  const std::string& text = path.native();
  // The path needs room for its terminating zero, which the zero-initialised address supplies.
  if (text.size() >= sizeof(address.sun_path)) {
    return zavo_core::fail(std::make_error_code(std::errc::filename_too_long));
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.data(), text.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return zavo_core::fail(last_error());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // Saved before the close, which may overwrite `errno`.
    const auto error = last_error();
    ::close(fd);
    return zavo_core::fail(error);
  }
  return Client(fd);
}

Client::Client(Client&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

zavo_core::Result<void> Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A closed peer gives an error here instead of a SIGPIPE that would end the process. A partial
    // send goes round the loop with the rest.
    const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return zavo_core::fail(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

void Client::close_sending() { ::shutdown(fd_, SHUT_WR); }

std::optional<std::string> Client::read_until_closed(std::chrono::milliseconds bound) {
  std::string received;
  // One deadline covers the whole reply, so a peer that trickles bytes cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  char buffer[64 * 1024];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd waiting{fd_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const auto got = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) continue;
    // A reset counts as the end too; what arrived before it is returned.
    if (got <= 0) return received;
    received.append(buffer, static_cast<std::size_t>(got));
  }
}

bool Client::closed_within(std::chrono::milliseconds bound) {
  auto rest = read_until_closed(bound);
  // Fails both on a timeout and when bytes came before the close.
  return rest && rest->empty();
}

zavo_core::Result<std::string> exchange(const std::filesystem::path& path, std::string_view request,
                                        bool keep_open) {
  ZAVO_TRY(client, Client::connect(path));
  ZAVO_TRY_VOID(client.send(request));
  // Tells a peer that reads to the end of input that the request is complete.
  if (!keep_open) client.close_sending();
  auto reply = client.read_until_closed();
  if (!reply) return zavo_core::fail(std::make_error_code(std::errc::timed_out));
  return std::move(*reply);
}

}  // namespace zavo_testing::line
