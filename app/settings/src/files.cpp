/*
 * Reads settings and token files whole and replaces them through a temporary file in the same
 * folder. Reading judges the opened descriptor before taking any bytes, so the checks and the
 * content concern the same file. Writing goes through exclusive creation, permission bits,
 * content, flush, close and rename in that order, and the target's name is touched only by the
 * last step. The clean-up recognises leftovers by taking apart the name that the writer puts
 * together, so the two must change together. Failed system calls become errors through `errno`,
 * which has to be read before any clean-up call can overwrite it.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "zavo_core/account_id.hpp"
#include "zavo_fs/private_dir.hpp"

namespace QuiloRuzorur::settings::detail {

namespace fs = std::filesystem;

namespace {

zavo_core::ErrorChain last_os_error() {
  return zavo_core::error::Error::io(std::error_code(errno, std::system_category()));
}

// Closes the descriptor on every path out.
struct Descriptor {
  // -1 means nothing to close; code that closes the descriptor itself must set this back, or the
  // destructor closes the number a second time.
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr const char* kTooLarge = "larger than 16 MiB";
constexpr const char* kTemporaryInfix = ".tmp.";

tl::unexpected<zavo_core::ErrorChain> refuse(const char* why) {
  return zavo_core::fail(zavo_core::error::Error::other(why));
}

// Empty text is no number, so a name with nothing between two dots is not taken for a temporary.
bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether `name` is ".<file>.tmp.<pid>.<counter>" as `write_file_atomically`
// names its temporary files, for one of the module's own files.
bool is_own_temporary(std::string_view name) {
  if (!name.starts_with('.')) return false;
  name.remove_prefix(1);
  // Works from the right because the file's own name may hold dots: "settings.json.tmp.4120.7"
  // loses "7", then "4120", and leaves "settings.json.tmp".
  for (int number = 0; number < 2; ++number) {  // the counter, then the pid
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || !all_digits(name.substr(dot + 1))) return false;
    name = name.substr(0, dot);
  }
  constexpr std::string_view kTmp = ".tmp";
  if (!name.ends_with(kTmp)) return false;
  name.remove_suffix(kTmp.size());
  constexpr std::string_view kTokenPrefix = "token-";
  if (name == "settings.json" || name == "token") return true;
  return name.starts_with(kTokenPrefix) &&
         zavo_core::is_valid_account_id(name.substr(kTokenPrefix.size()));
}

}  // namespace

zavo_core::Result<std::string> read_whole_file(const fs::path& file) {
  Descriptor in{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (in.fd < 0) return zavo_core::fail(last_os_error());
  struct stat info {};
  if (::fstat(in.fd, &info) != 0) return zavo_core::fail(last_os_error());
  if (S_ISDIR(info.st_mode)) {
    return zavo_core::fail(
        zavo_core::error::Error::io(std::make_error_code(std::errc::is_a_directory)));
  }
  if (!S_ISREG(info.st_mode)) return refuse("not a regular file");
  // Turns away a file already too large before reading any of it; the check in the loop covers
  // growth after this point.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxReadBytes) return refuse(kTooLarge);
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return zavo_core::fail(last_os_error());
    if (n == 0) break;
    // The file may grow while it is read.
    if (content.size() + static_cast<size_t>(n) > kMaxReadBytes) return refuse(kTooLarge);
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

zavo_core::Result<void> write_file_atomically(const fs::path& file, std::string_view bytes,
                                              const RenameFunction& rename) {
  // Shared by all calls in the process, so threads writing the same file at once get different
  // temporary names.
  static std::atomic<unsigned> counter{0};
  fs::path temporary;
  Descriptor out;
  // Only a name already taken leads to another try, with the next counter value; after 100 of them
  // `errno` still holds EEXIST for the error below.
  for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
    temporary = file;
    temporary.replace_filename("." + file.filename().native() + kTemporaryInfix +
                               std::to_string(::getpid()) + "." + std::to_string(counter++));
    out.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out.fd < 0 && errno != EEXIST) return zavo_core::fail(last_os_error());
  }
  if (out.fd < 0) return zavo_core::fail(last_os_error());

  // The caller's argument captures `errno` before the body runs, so close and unlink cannot change
  // the reported error.
  auto give_up = [&](zavo_core::ErrorChain error) -> zavo_core::Result<void> {
    ::close(out.fd);
    out.fd = -1;
    ::unlink(temporary.c_str());
    return zavo_core::fail(std::move(error));
  };

  // The bits are final before a byte is written (a umask may have taken
  // some of the owner's).
  if (::fchmod(out.fd, 0600) != 0) return give_up(last_os_error());
  size_t written = 0;
  // write(2) may take fewer bytes than asked, so each round continues after those already written.
  while (written < bytes.size()) {
    ssize_t n = ::write(out.fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(last_os_error());
    written += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that the final name does not come to point at content that has
  // not reached the disk.
  if (::fsync(out.fd) != 0) return give_up(last_os_error());
  if (::close(out.fd) != 0) {
    // Linux frees the descriptor even when close fails; a second close could hit one that another
    // thread has just opened.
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

void remove_stale_temporaries(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  // A folder that cannot be opened skips the loop, and an error while advancing ends it, leaving
  // the remaining entries for a later start.
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    // unlink(2) never takes a folder, whatever its name.
    if (is_own_temporary(entries->path().filename().native())) {
      (void)::unlink(entries->path().c_str());
    }
  }
}

}  // namespace QuiloRuzorur::settings::detail
