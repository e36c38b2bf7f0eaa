#include "quilo_ruzorur/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "zavo_fs/private_dir.hpp"

namespace QuiloRuzorur {

namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";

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

bool SingleInstance::wake_primary(std::chrono::milliseconds patience) const {
  const auto address = socket_address(folder_);
  if (!address) return false;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      // The primary answers one byte once it has taken the request.
      const bool sent = ::send(fd, "w", 1, MSG_NOSIGNAL) == 1;
      char answer = 0;
      const bool taken = sent && ::recv(fd, &answer, 1, 0) == 1;
      ::close(fd);
      return taken;
    }
    ::close(fd);
    // The primary may still be starting and not listen yet.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool SingleInstance::listen(std::function<void()> on_wake) {
  if (role_ != Role::Primary) return false;
  const auto address = socket_address(folder_);
  if (!address) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Holding the lock, this process owns the socket path: a file left there by
  // a crashed run is stale.
  ::unlink(address->sun_path);
  const mode_t old_mask = ::umask(0177);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
  ::umask(old_mask);
  if (!bound || ::chmod(address->sun_path, 0600) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return false;
  }
  std::thread([fd, on_wake = std::move(on_wake)] {
    for (;;) {
      const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      char request = 0;
      if (same_user(peer) && ::recv(peer, &request, 1, 0) == 1 && request == 'w') {
        on_wake();
        (void)::send(peer, "k", 1, MSG_NOSIGNAL);
      }
      ::close(peer);
    }
  }).detach();
  return true;
}

}  // namespace QuiloRuzorur
