#include "quilo_ruzorur/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "zavo_core/unique_fd.hpp"
#include "zavo_fs/private_dir.hpp"

namespace QuiloRuzorur {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// Peers that have connected and not yet asked: beyond this many the oldest
// makes way, so a crowd of silent ones cannot shut a real launch out.
constexpr std::size_t kMaxWaitingPeers = 16;
constexpr auto kRetryPause = std::chrono::milliseconds(100);

std::optional<sockaddr_un> socket_address(const std::filesystem::path& folder) {
  const std::string path = (folder / kSocketName).string();
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

zavo_core::Result<void> refused(const std::string& why) {
  return zavo_core::fail(zavo_core::error::Error::other(why));
}

std::string seconds_text(std::chrono::milliseconds patience) {
  const auto tenths = patience.count() / 100;
  return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") +
         " s";
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool ready_by(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, milliseconds_until(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// A peer of the listener that has connected and not yet asked.
struct WaitingPeer {
  int fd;
  Clock::time_point deadline;
};

// The listener's loop: accepts without blocking, gives every peer
// `peer_timeout` to send its request, and answers each as soon as its byte
// arrives. One thread serves them all; no peer waits for another.
class WakeListener {
 public:
  WakeListener(int fd, std::function<void()> on_wake, std::chrono::milliseconds peer_timeout)
      : fd_(fd), on_wake_(std::move(on_wake)), peer_timeout_(peer_timeout) {}

  void run() {
    for (;;) {
      std::vector<pollfd> entries{{fd_, POLLIN, 0}};
      for (const WaitingPeer& peer : peers_) entries.push_back({peer.fd, POLLIN, 0});
      const int ready = ::poll(entries.data(), entries.size(), next_timeout());
      if (ready < 0 && errno != EINTR) return;
      // Peers first: accepting may drop the oldest, which shifts the list.
      for (std::size_t i = peers_.size(); i-- > 0;) {
        if (entries[i + 1].revents != 0) serve(i);
      }
      drop_expired();
      if ((entries[0].revents & POLLIN) != 0 && !accept_one()) return;
    }
  }

 private:
  int next_timeout() const {
    if (peers_.empty()) return -1;
    auto earliest = peers_.front().deadline;
    for (const WaitingPeer& peer : peers_) earliest = std::min(earliest, peer.deadline);
    return milliseconds_until(earliest);
  }

  void close_peer(std::size_t index) {
    ::close(peers_[index].fd);
    peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(index));
  }

  void serve(std::size_t index) {
    char request = 0;
    const ssize_t got = ::recv(peers_[index].fd, &request, 1, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got == 1 && request == 'w') {
      on_wake_();
      (void)::send(peers_[index].fd, "k", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close_peer(index);
  }

  void drop_expired() {
    const auto now = Clock::now();
    for (std::size_t i = peers_.size(); i-- > 0;) {
      if (peers_[i].deadline <= now) close_peer(i);
    }
  }

  // False when the socket is no longer usable.
  bool accept_one() {
    const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (peer < 0) {
      return errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EMFILE ||
             errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    }
    if (!same_user(peer)) {
      ::close(peer);
      return true;
    }
    if (peers_.size() >= kMaxWaitingPeers) close_peer(0);
    peers_.push_back({peer, Clock::now() + peer_timeout_});
    return true;
  }

  int fd_;
  std::function<void()> on_wake_;
  std::chrono::milliseconds peer_timeout_;
  std::vector<WaitingPeer> peers_;  // in the order they connected
};

}  // namespace

SingleInstance::SingleInstance(Role role, int lock_fd, std::filesystem::path folder)
    : role_(role), lock_fd_(lock_fd), folder_(std::move(folder)) {}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : role_(other.role_), lock_fd_(other.lock_fd_), folder_(std::move(other.folder_)) {
  other.lock_fd_ = -1;
}

SingleInstance::~SingleInstance() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

SingleInstance SingleInstance::acquire(const std::filesystem::path& folder) {
  // The first thing a start writes: the data folder is made closed to others.
  (void)zavo_fs::create_private_dirs(folder);
  const int fd = ::open((folder / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SingleInstance(Role::Unlocked, -1, folder);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return SingleInstance(Role::Primary, fd, folder);
  const int error = errno;
  ::close(fd);
  return SingleInstance(error == EWOULDBLOCK ? Role::Secondary : Role::Unlocked, -1, folder);
}

zavo_core::Result<void> SingleInstance::wake_primary(std::chrono::milliseconds patience) const {
  const auto address = socket_address(folder_);
  if (!address) return refused("the running client's socket path is too long to reach it");
  const auto deadline = Clock::now() + patience;
  const std::string waited = " within " + seconds_text(patience);
  for (;;) {
    const zavo_core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return refused(std::string("no socket: ") + std::strerror(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      // The primary answers one byte once it has taken the request.
      if (::send(fd.get(), "w", 1, MSG_NOSIGNAL) != 1) {
        return refused(std::string("the running client's socket took no request: ") +
                       std::strerror(errno));
      }
      if (!ready_by(fd.get(), POLLIN, deadline)) {
        return refused("the running client did not answer" + waited);
      }
      char answer = 0;
      if (::recv(fd.get(), &answer, 1, MSG_DONTWAIT) != 1) {
        return refused("the running client closed the connection without answering");
      }
      return {};
    }
    // Not listening yet (still starting), or its queue of launches is full:
    // try again until the patience runs out.
    if (Clock::now() + kRetryPause >= deadline) {
      return refused("the running client did not take the connection" + waited);
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

bool SingleInstance::listen(std::function<void()> on_wake, std::chrono::milliseconds peer_timeout) {
  if (role_ != Role::Primary) return false;
  const auto address = socket_address(folder_);
  if (!address) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // Holding the lock, this process owns the socket path: a file left there by
  // a crashed run is stale.
  ::unlink(address->sun_path);
  const mode_t old_mask = ::umask(0177);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
  ::umask(old_mask);
  if (!bound || ::chmod(address->sun_path, 0600) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return false;
  }
  std::thread([listener = WakeListener(fd, std::move(on_wake), peer_timeout)]() mutable {
    listener.run();
  }).detach();
  return true;
}

}  // namespace QuiloRuzorur
