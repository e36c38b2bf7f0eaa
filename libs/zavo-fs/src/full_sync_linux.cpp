/*
 * Flushes a descriptor with fsync and reports a failure as the system error from errno.
 */
#include "zavo_fs/full_sync.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zavo_fs {

zavo_core::Result<void> full_sync(int fd) {
  if (::fsync(fd) != 0) return zavo_core::fail(std::error_code(errno, std::system_category()));
  return {};
}

}  // namespace zavo_fs
