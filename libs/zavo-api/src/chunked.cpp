/*
 * Computes SHA-256 checksums of files and byte strings, and reads a file in numbered chunks of a
 * given size. The file operations come in two forms: the path form opens the file and passes its
 * descriptor to the descriptor form, which does the work and leaves the descriptor open. File
 * bytes all come through one positional read helper, so calls do not depend on what was read
 * before. Failed system calls report their errno, while digest failures and bad chunk arguments
 * report a text.
 */
#include "zavo_api/chunked.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <span>
#include <system_error>

#include "zavo_core/text.hpp"
#include "zavo_core/unique_fd.hpp"

namespace zavo_api::chunked {

namespace {

using zavo_core::Result;
using zavo_core::error::Error;

// Callers pass errno straight in as the argument, before another call can overwrite it.
auto fail_io(int error) {
  return zavo_core::fail(Error::io(std::error_code(error, std::system_category())));
}

Result<zavo_core::UniqueFd> open_for_reading(const std::filesystem::path& path) {
  zavo_core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail_io(errno);
  return file;
}

// One pread(2) at `offset`, repeated when a signal interrupts it. The
// descriptor's own position is neither used nor moved, so one open file can
// serve the checksum and every chunk.
Result<std::size_t> read_some(int fd, char* out, std::size_t size, std::int64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
    // A short read is returned as it is and 0 means the end of the file, so callers loop until
    // they have what they need.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail_io(errno);
  }
}

struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

Result<Digest> new_sha256() {
  Digest digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return zavo_core::fail(Error::other("sha-256 is not available"));
  }
  return digest;
}

Result<std::string> finish_hex(EVP_MD_CTX* digest) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 sets `size` to 32, which gives 64 hex digits. The context takes no more data after
  // this call.
  if (EVP_DigestFinal_ex(digest, out, &size) != 1) {
    return zavo_core::fail(Error::other("sha-256 failed"));
  }
  return zavo_core::text::to_hex(std::span<const unsigned char>(out, size));
}

// A chunk size of zero or below, a negative index, or an offset beyond the
// 64-bit range (off_t is signed 64-bit here) describe no run of any file.
Result<void> check_chunk(std::int64_t index, std::int64_t chunk_size) {
  if (chunk_size <= 0) {
    return zavo_core::fail(Error::other("invalid chunk size " + std::to_string(chunk_size)));
  }
  if (index < 0) {
    return zavo_core::fail(Error::other("invalid chunk index " + std::to_string(index)));
  }
  // Divides because the product itself could overflow, which is undefined for signed integers.
  // With a chunk size of 8388608 the last index accepted is 1099511627775; one more would put the
  // offset at 2^63.
  if (index > std::numeric_limits<std::int64_t>::max() / chunk_size) {
    return zavo_core::fail(Error::other("chunk " + std::to_string(index) + " of size " +
                                        std::to_string(chunk_size) + " lies beyond any file"));
  }
  return {};
}

}  // namespace

Result<std::string> sha256_file(const std::filesystem::path& path, std::stop_token stop) {
  ZAVO_TRY(file, open_for_reading(path));
  return sha256_file(file.get(), std::move(stop));
}

Result<std::string> sha256_file(int fd, std::stop_token stop) {
  // The kernel may read ahead more eagerly; a failure only costs speed.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  ZAVO_TRY(digest, new_sha256());
  const auto buffer = std::make_unique_for_overwrite<char[]>(kHashBufferBytes);
  std::int64_t offset = 0;
  for (;;) {
    // Checked before each buffer, so a stop takes effect after at most one more read, and the
    // partial digest is dropped.
    if (stop.stop_requested()) return zavo_core::fail(Error::other("checksum cancelled"));
    ZAVO_TRY(got, read_some(fd, buffer.get(), kHashBufferBytes, offset));
    if (got == 0) break;
    if (EVP_DigestUpdate(digest.get(), buffer.get(), got) != 1) {
      return zavo_core::fail(Error::other("sha-256 failed"));
    }
    offset += static_cast<std::int64_t>(got);
  }
  return finish_hex(digest.get());
}

Result<std::string> read_chunk(const std::filesystem::path& path, std::int64_t index,
                               std::int64_t chunk_size) {
  // Bad arguments fail before the file is opened. The descriptor form checks again because it can
  // be called directly.
  ZAVO_TRY_VOID(check_chunk(index, chunk_size));
  ZAVO_TRY(file, open_for_reading(path));
  return read_chunk(file.get(), index, chunk_size);
}

Result<std::string> read_chunk(int fd, std::int64_t index, std::int64_t chunk_size) {
  ZAVO_TRY_VOID(check_chunk(index, chunk_size));
  const std::int64_t offset = index * chunk_size;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail_io(errno);
  const std::int64_t size = info.st_size;
  // A chunk past the end is an empty success, not an error. For a 10-byte file and chunk size 4,
  // index 2 gives the 2 bytes from offset 8, and index 3 (offset 12) gives none.
  if (offset >= size) return std::string();

  // Never more than the file still holds, whatever size the server named.
  const std::int64_t wanted = std::min<std::int64_t>(chunk_size, size - offset);
  std::string bytes(static_cast<std::size_t>(wanted), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ZAVO_TRY(got, read_some(fd, bytes.data() + filled, bytes.size() - filled,
                            offset + static_cast<std::int64_t>(filled)));
    if (got == 0) break;  // the file shrank since fstat
    filled += got;
  }
  // Drops the zero bytes that no read filled, so a file that shrank yields a shorter chunk.
  bytes.resize(filled);
  return bytes;
}

Result<std::string> sha256_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &size, EVP_sha256(), nullptr) != 1) {
    return zavo_core::fail(Error::other("sha-256 failed"));
  }
  return zavo_core::text::to_hex(std::span<const unsigned char>(out, size));
}

}  // namespace zavo_api::chunked
