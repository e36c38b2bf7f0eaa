#include "zavo_fs/resume.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "zavo_core/naming.hpp"
#include "zavo_fs/full_sync.hpp"

namespace zavo_fs::resume {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

fs::path folder_of(const fs::path& target) {
  fs::path folder = target.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// The ULID becomes part of a file name; keep it from naming another folder.
std::string name_prefix(std::string_view item_ulid) {
  return std::string(kPartialPrefix) +
         zavo_core::naming::sanitize_for(item_ulid, zavo_core::naming::RuleSet::MacOs) + ".v";
}

// A version as partial_path writes it: decimal digits, a '-' before a
// negative one, nothing else.
bool is_version_text(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Best effort: a partial of another version that cannot be listed or removed
// only costs disk space, never the download. Only names this module makes
// are touched: a file that merely begins like a partial (a server item named
// so, a user's file) is not ours to remove.
void remove_other_versions(const fs::path& folder, const std::string& prefix,
                           const fs::path& keep_name) {
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
    if (ec) return;
    const fs::path name = entries->path().filename();
    const std::string_view text = name.native();
    if (text.starts_with(prefix) && is_version_text(text.substr(prefix.size())) &&
        name != keep_name) {
      ::unlink(entries->path().c_str());
    }
  }
}

}  // namespace

PartialDownload::PartialDownload(fs::path path, fs::path target, int fd, std::uint64_t length)
    : path(std::move(path)), target(std::move(target)), offset(length), len(length), fd_(fd) {}

PartialDownload::PartialDownload(PartialDownload&& other) noexcept
    : path(std::move(other.path)),
      target(std::move(other.target)),
      offset(other.offset),
      len(other.len),
      fd_(std::exchange(other.fd_, -1)) {}

PartialDownload& PartialDownload::operator=(PartialDownload&& other) noexcept {
  if (this != &other) {
    close_file();
    path = std::move(other.path);
    target = std::move(other.target);
    offset = other.offset;
    len = other.len;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PartialDownload::~PartialDownload() { close_file(); }

void PartialDownload::close_file() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

fs::path partial_path(const fs::path& target, std::string_view item_ulid, std::int64_t version) {
  return folder_of(target) / (name_prefix(item_ulid) + std::to_string(version));
}

bool is_partial_name(std::string_view name) {
  if (!name.starts_with(kPartialPrefix)) return false;
  name.remove_prefix(kPartialPrefix.size());
  const auto version_at = name.rfind(".v");
  if (version_at == std::string_view::npos || version_at == 0) return false;
  // The item's part is a ULID: no blank, which every marked name holds.
  return name.substr(0, version_at).find(' ') == std::string_view::npos &&
         is_version_text(name.substr(version_at + 2));
}

zavo_core::Result<PartialDownload> prepare_partial(const fs::path& target,
                                                   std::string_view item_ulid,
                                                   std::int64_t version) {
  const fs::path folder = folder_of(target);
  fs::path path = partial_path(target, item_ulid, version);
  // The C calls would stop at an embedded NUL and act on another path.
  if (holds_nul(path) || holds_nul(target))
    return zavo_core::fail(std::make_error_code(std::errc::invalid_argument));

  remove_other_versions(folder, name_prefix(item_ulid), path.filename());

  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return zavo_core::fail(last_error());
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const std::error_code error = last_error();
    ::close(fd);
    return zavo_core::fail(error);
  }
  const std::uint64_t length = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  return PartialDownload(std::move(path), target, fd, length);
}

void remove_partials(const fs::path& folder, std::string_view item_ulid) {
  if (holds_nul(folder)) return;
  remove_other_versions(folder, name_prefix(item_ulid), fs::path());
}

zavo_core::Result<void> append_partial(PartialDownload& partial, std::string_view bytes) {
  if (partial.fd_ < 0) return zavo_core::fail(std::make_error_code(std::errc::bad_file_descriptor));
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(partial.fd_, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return zavo_core::fail(last_error());
    }
    // A write that takes nothing would loop for ever.
    if (written == 0) return zavo_core::fail(std::make_error_code(std::errc::io_error));
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  std::uint64_t grown = 0;
  partial.len = __builtin_add_overflow(partial.len, bytes.size(), &grown)
                    ? std::numeric_limits<std::uint64_t>::max()
                    : grown;
  return {};
}

zavo_core::Result<void> finish_partial(PartialDownload partial, std::uint64_t expected) {
  if (partial.fd_ < 0) return zavo_core::fail(std::make_error_code(std::errc::bad_file_descriptor));
  // Writes go straight to the descriptor, so nothing is buffered in between;
  // the data must reach the disk before the rename makes it the target's.
  ZAVO_TRY_VOID(full_sync(partial.fd_));
  partial.close_file();

  if (partial.len == expected) {
    if (::rename(partial.path.c_str(), partial.target.c_str()) != 0) {
      return zavo_core::fail(last_error());
    }
    return {};
  }
  ::unlink(partial.path.c_str());
  return zavo_core::fail(zavo_core::ErrorChain(std::make_error_code(std::errc::io_error))
                             .context("download size mismatch: got " + std::to_string(partial.len) +
                                      " bytes, expected " + std::to_string(expected)));
}

}  // namespace zavo_fs::resume
