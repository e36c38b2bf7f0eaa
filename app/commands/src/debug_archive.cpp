// The debug archive. It is built in memory by libzip and then written to a
// file that this code opened itself: opening first makes a missing or
// unwritable Downloads folder fail with the system's own text before any
// work is done, and libzip never creates or renames anything on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include "quilo_ruzorur/commands/diagnostics.hpp"
#include "zavo_core/text.hpp"
#include "zavo_core/unique_fd.hpp"
#include "zavo_state/paths.hpp"

namespace QuiloRuzorur::commands {
namespace {

namespace fs = std::filesystem;
using zavo_core::UniqueFd;

constexpr std::string_view kFailurePrefix = "Archiv konnte nicht erstellt werden: ";
constexpr std::string_view kLogPrefix = "quiloconnect.log";
// Every entry: 1980-01-01 00:00:00 and a plain file readable by all.
constexpr zip_uint16_t kDosTime = 0x0000;
constexpr zip_uint16_t kDosDate = 0x0021;
constexpr zip_uint32_t kUnixMode = 0100644;
constexpr zip_uint32_t kCompressionLevel = 6;
// Entries are written without ZIP64, so no entry may pass 32-bit sizes.
constexpr std::uint64_t kLargestEntry = std::numeric_limits<std::uint32_t>::max();

using Failure = tl::unexpected<std::string>;

Failure fail(std::string_view text) {
  return Failure(std::string(kFailurePrefix) + std::string(text));
}
Failure fail_errno(int code) { return fail(std::generic_category().message(code)); }

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct SourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

bool write_all(int fd, const char* data, std::size_t size, int& error) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// The whole content of a regular file, or nothing when it cannot be read.
// A file too large for a plain entry is a failure of the archive.
tl::expected<std::optional<std::string>, std::string> read_log(const fs::path& path) {
  // O_NONBLOCK: a FIFO with a log's name must not stall the command.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(info.st_size) > kLargestEntry) {
    return tl::unexpected(std::generic_category().message(EFBIG));
  }
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    // The file grew past the limit while it was read.
    if (content.size() > kLargestEntry)
      return tl::unexpected(std::generic_category().message(EFBIG));
  }
  return content;
}

// Adds one entry with the archive's fixed properties; the archive keeps
// `content` until it is closed.
tl::expected<void, std::string> add_entry(zip_t* archive, const std::string& name,
                                          std::string content) {
  // libzip takes over (and frees) a buffer only when it is not empty.
  void* copy = nullptr;
  if (!content.empty()) {
    copy = std::malloc(content.size());
    if (copy == nullptr) return tl::unexpected(std::string(std::strerror(ENOMEM)));
    std::memcpy(copy, content.data(), content.size());
  }
  zip_source_t* source = zip_source_buffer(archive, copy, content.size(), copy != nullptr ? 1 : 0);
  if (source == nullptr) {
    std::free(copy);
    return tl::unexpected(std::string(zip_strerror(archive)));
  }
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return tl::unexpected(std::string(zip_strerror(archive)));
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, kCompressionLevel) != 0 ||
      zip_file_set_dostime(archive, entry, kDosTime, kDosDate, 0) != 0 ||
      zip_file_set_external_attributes(archive, entry, 0, ZIP_OPSYS_UNIX, kUnixMode << 16) != 0) {
    return tl::unexpected(std::string(zip_strerror(archive)));
  }
  return {};
}

tl::expected<void, std::string> add_logs(zip_t* archive) {
  const fs::path folder = zavo_state::paths::app_data_dir() / "logs";
  std::error_code listing;
  fs::directory_iterator entries(folder, listing);
  if (listing) return {};  // no log folder: the report alone
  for (; entries != fs::directory_iterator(); entries.increment(listing)) {
    const std::string name = zavo_core::text::lossy_utf8(entries->path().filename().native());
    if (name.compare(0, kLogPrefix.size(), kLogPrefix) != 0) continue;
    auto content = read_log(entries->path());
    if (!content) return tl::unexpected(content.error());
    if (!*content) continue;
    auto added = add_entry(archive, "logs/" + name, std::move(**content));
    if (!added) return added;
  }
  return {};
}

// Builds the archive in memory and writes it to `fd`.
tl::expected<void, std::string> write_archive(int fd, const std::string& report) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return tl::unexpected(text);
  }
  // The archive releases its source on close; the bytes are read after that.
  zip_source_keep(buffer.get());
  std::unique_ptr<zip_t, ArchiveCloser> archive(
      zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return tl::unexpected(text);
  }
  zip_error_fini(&error);

  if (auto added = add_entry(archive.get(), "diagnostics.txt", report); !added) return added;
  if (auto added = add_logs(archive.get()); !added) return added;
  if (zip_close(archive.get()) != 0)
    return tl::unexpected(std::string(zip_strerror(archive.get())));
  archive.release();

  if (zip_source_open(buffer.get()) != 0) {
    return tl::unexpected(std::string(zip_error_strerror(zip_source_error(buffer.get()))));
  }
  char chunk[65536];
  int write_error = 0;
  while (true) {
    const zip_int64_t got = zip_source_read(buffer.get(), chunk, sizeof chunk);
    if (got < 0) {
      std::string text = zip_error_strerror(zip_source_error(buffer.get()));
      zip_source_close(buffer.get());
      return tl::unexpected(text);
    }
    if (got == 0) break;
    if (!write_all(fd, chunk, static_cast<std::size_t>(got), write_error)) {
      zip_source_close(buffer.get());
      return tl::unexpected(std::generic_category().message(write_error));
    }
  }
  zip_source_close(buffer.get());
  return {};
}

}  // namespace

std::string debug_archive_name(zavo_core::time::Timestamp now) {
  const std::time_t seconds = static_cast<std::time_t>(now.floor_seconds());
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[32];
  const std::size_t size = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return "quiloconnect-debug-" + std::string(stamp, size) + ".zip";
}

tl::expected<std::string, std::string> write_debug_archive(const std::string& report,
                                                           const zavo_core::time::Clock& clock,
                                                           const RevealArchive& reveal) {
  const auto home = zavo_state::paths::home_dir();
  const fs::path folder = home ? *home / "Downloads" : zavo_state::paths::app_data_dir();
  const fs::path path = folder / debug_archive_name(clock.now());

  // The archive holds the logs and the report, so it is the user's alone,
  // also when it replaces one made within the same second; a link in its
  // place is not followed.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0) return fail_errno(errno);
  if (::fchmod(file.get(), 0600) != 0) return fail_errno(errno);
  if (auto written = write_archive(file.get(), report); !written) return fail(written.error());
  if (const int error = file.close(); error != 0) return fail_errno(error);

  const std::string shown = zavo_core::text::lossy_utf8(path.native());
  if (reveal) reveal(shown);
  return shown;
}

}  // namespace QuiloRuzorur::commands
