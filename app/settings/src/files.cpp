#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace QuiloRuzorur::settings::detail {

namespace fs = std::filesystem;

namespace {

zavo_core::ErrorChain last_os_error() {
  return zavo_core::error::Error::io(std::error_code(errno, std::system_category()));
}

// Closes the descriptor on every path out.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

zavo_core::Result<std::string> read_whole_file(const fs::path& file) {
  Descriptor in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return zavo_core::fail(last_os_error());
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return zavo_core::fail(last_os_error());
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

zavo_core::Result<void> write_file_atomically(const fs::path& file, std::string_view bytes,
                                              FileMode mode, const RenameFunction& rename) {
  static std::atomic<unsigned> counter{0};
  fs::path temporary;
  Descriptor out;
  for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
    temporary = file;
    temporary.replace_filename("." + file.filename().native() + ".tmp." +
                               std::to_string(::getpid()) + "." + std::to_string(counter++));
    const mode_t bits = mode == FileMode::OwnerOnly ? 0600 : 0666;
    out.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, bits);
    if (out.fd < 0 && errno != EEXIST) return zavo_core::fail(last_os_error());
  }
  if (out.fd < 0) return zavo_core::fail(last_os_error());

  auto give_up = [&](zavo_core::ErrorChain error) -> zavo_core::Result<void> {
    ::close(out.fd);
    out.fd = -1;
    ::unlink(temporary.c_str());
    return zavo_core::fail(std::move(error));
  };

  // The bits are final before a byte is written.
  if (mode == FileMode::OwnerOnly) {
    if (::fchmod(out.fd, 0600) != 0) return give_up(last_os_error());
  } else {
    struct stat old {};
    if (::stat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
      if (::fchmod(out.fd, old.st_mode & 07777) != 0) return give_up(last_os_error());
    }
  }
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(out.fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(last_os_error());
    written += static_cast<size_t>(n);
  }
  if (::fsync(out.fd) != 0) return give_up(last_os_error());
  if (::close(out.fd) != 0) {
    out.fd = -1;
    auto error = last_os_error();
    ::unlink(temporary.c_str());
    return zavo_core::fail(std::move(error));
  }
  out.fd = -1;
  const int renamed =
      rename ? rename(temporary.c_str(), file.c_str()) : ::rename(temporary.c_str(), file.c_str());
  if (renamed != 0) {
    auto error = last_os_error();
    ::unlink(temporary.c_str());
    return zavo_core::fail(std::move(error));
  }
  return {};
}

}  // namespace QuiloRuzorur::settings::detail
