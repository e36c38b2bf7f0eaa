/*
 * Streams a file through OpenSSL's SHA-256 and returns the digest as lower-case hex text. A failed
 * open or read comes back as an I/O error carrying errno, and the descriptor and digest context
 * are released on each way out.
 */
#include "digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

namespace zavo_sync::detail {

namespace {

// Must run straight after the failed call, since a later system call may overwrite errno.
zavo_core::Result<std::string> io_failure() {
  return zavo_core::fail(
      zavo_core::error::Error::io(std::error_code(errno, std::generic_category())));
}

struct FileCloser {
  explicit FileCloser(int descriptor) : fd(descriptor) {}
  int fd;
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() { ::close(fd); }
};

}  // namespace

zavo_core::Result<std::string> sha256_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_failure();
  // On a failed read the error is built before this closes the descriptor, so close cannot disturb
  // the errno it reports.
  const FileCloser closer(fd);
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return zavo_core::fail(zavo_core::error::Error::other("sha256 unavailable"));
  }
  std::vector<unsigned char> block(1'048'576);
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0) {
      // A signal interrupted the read before any data arrived, so the same read is tried again.
      if (errno == EINTR) continue;
      return io_failure();
    }
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xA7 gives "a", then "7".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace zavo_sync::detail
