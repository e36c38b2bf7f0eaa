/*
 * Records a regular file's size and modification time, so that a later capture can show whether it
 * changed. Both captures feed a stat result to snapshot_of, and both changed calls capture again
 * and compare. A failed stat or anything but a regular file yields the default snapshot.
 */
#include "zavo_fs/guard.hpp"

#include <sys/stat.h>

namespace zavo_fs::guard {

namespace {

TransferGuard snapshot_of(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return TransferGuard{};

  TransferGuard snapshot;
  snapshot.is_file = true;
  snapshot.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  const auto nanoseconds = info.st_mtim.tv_nsec;
  // A nanosecond part outside one second leaves mtime at its default; size and kind still count.
  if (nanoseconds >= 0 && nanoseconds <= 999'999'999) {
    snapshot.mtime = FileTime{static_cast<std::int64_t>(info.st_mtim.tv_sec),
                              static_cast<std::uint32_t>(nanoseconds)};
  }
  return snapshot;
}

}  // namespace

TransferGuard TransferGuard::capture(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return TransferGuard{};
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return TransferGuard{};
  return snapshot_of(info);
}

TransferGuard TransferGuard::capture(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return TransferGuard{};
  return snapshot_of(info);
}

bool TransferGuard::changed(int fd) const { return capture(fd) != *this; }

bool TransferGuard::changed(const std::filesystem::path& path) const {
  // Kind, size and time together are the whole snapshot.
  return capture(path) != *this;
}

}  // namespace zavo_fs::guard
