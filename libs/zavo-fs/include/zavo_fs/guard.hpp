// A snapshot of a local file taken before a transfer, to tell afterwards
// whether someone changed the file meanwhile (so a download does not replace,
// and an upload does not send, a file the user is editing).
//
// Plain value; capture and compare from any thread. Capturing never fails: a
// path that cannot be read counts as a missing file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zavo_fs::guard {

// A modification time as the file system keeps it.
struct FileTime {
  std::int64_t seconds = 0;       // since the Unix epoch
  std::uint32_t nanoseconds = 0;  // 0 to 999,999,999

  friend bool operator==(const FileTime&, const FileTime&) = default;
};

struct TransferGuard {
  // Absent when the file is missing, is not a regular file, or its time
  // cannot be read.
  std::optional<FileTime> mtime;
  // 0 when the file is missing or not a regular file.
  std::uint64_t size = 0;
  // True when the path names a regular file, after following symbolic links.
  bool is_file = false;

  [[nodiscard]] static TransferGuard capture(const std::filesystem::path& path);
  // The same for an open file: the bytes a transfer reads from it, whatever
  // its name points to meanwhile.
  [[nodiscard]] static TransferGuard capture(int fd);

  // True when `path` now differs from this snapshot in kind, size or
  // modification time, or appeared or vanished.
  [[nodiscard]] bool changed(const std::filesystem::path& path) const;
  [[nodiscard]] bool changed(int fd) const;

  friend bool operator==(const TransferGuard&, const TransferGuard&) = default;
};

}  // namespace zavo_fs::guard
