#include "zavo_api/thumbs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <system_error>

#include "endpoints.hpp"
#include "zavo_api/client.hpp"
#include "zavo_core/unique_fd.hpp"
#include "zavo_fs/full_sync.hpp"
#include "zavo_fs/private_dir.hpp"

namespace zavo_api::client {

Result<ThumbnailFetch> ApiClient::thumbnail(std::string_view ulid,
                                            const std::optional<std::string>& etag,
                                            std::stop_token stop) const {
  ZAVO_TRY(request,
           req(Method::Get, "api/v2/files/items/" + endpoints::segment(ulid) + "/thumbnail"));
  request.query("stream", "1");
  if (etag) request.header("if-none-match", *etag);
  request.max_reply_body(limits_.max_thumbnail_body);
  ZAVO_TRY(reply, send(request, std::move(stop)));
  if (reply.status == 304) return ThumbnailFetch{ThumbnailFetch::NotModified{}};
  if (reply.status == 202) {
    const auto after = reply.visible_header("retry-after");
    const auto seconds = after ? retry_after_seconds(*after) : std::nullopt;
    return ThumbnailFetch{ThumbnailFetch::NotReady{seconds.value_or(5)}};
  }
  // Every other success status (200 to 399) is the image: a redirect is not
  // followed (the client never follows one), and the body it came with is
  // what the cache keeps.
  // Part of an image is no image.
  if (reply.body_error) return zavo_core::fail(std::move(*reply.body_error));
  const auto text = [&](std::string_view name) -> std::optional<std::string> {
    if (const auto value = reply.visible_header(name)) return std::string(*value);
    return std::nullopt;
  };
  return ThumbnailFetch{
      ThumbnailFetch::Fresh{std::move(reply.body), text("etag"), text("content-type")}};
}

}  // namespace zavo_api::client

namespace zavo_api::thumbs {

namespace {

using client::ThumbnailFetch;
using zavo_core::Result;
using zavo_core::error::Error;

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

bool is_plain_id(std::string_view ulid) {
  if (ulid.empty()) return false;
  for (const char c : ulid) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) return false;
  }
  return true;
}

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      extra = 1, code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      extra = 2, code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      extra = 3, code = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    if ((extra == 2 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10ffff))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// A byte that may not travel in a header value (tab allowed).
bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return true;
  }
  return false;
}

// A tag is one header value; anything longer is no tag of ours.
constexpr std::size_t kMaxTagBytes = 8 * 1024;

// The regular file `name` of `folder`, read whole, when it is at most
// `limit` bytes. A link, a pipe or anything else under the name is not read.
Result<std::string> read_small_file(int folder, const std::string& name, std::size_t limit) {
  const zavo_core::UniqueFd file(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return zavo_core::fail(last_error());
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return zavo_core::fail(last_error());
  if (!S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::size_t>(info.st_size) > limit) {
    return zavo_core::fail(Error::other("not a small regular file"));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return zavo_core::fail(last_error());
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > limit) return zavo_core::fail(Error::other("not a small regular file"));
  }
  return text;
}

// The stored tag, when it can still be sent: a small regular file (never
// read through a link: whatever it led to would go out in a header), UTF-8
// and free of control characters (a tag with a line break must not reach a
// request header).
std::optional<std::string> stored_tag(int folder, const std::string& tag_name) {
  auto text = read_small_file(folder, tag_name, kMaxTagBytes);
  if (!text || !is_utf8(*text) || has_control_character(*text)) return std::nullopt;
  return std::move(*text);
}

// Whether the cache holds an image of its own under `image_name`: a regular
// file, not a link to something else.
bool image_exists(int folder, const std::string& image_name) {
  struct stat info {};
  return ::fstatat(folder, image_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(info.st_mode);
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return zavo_core::fail(last_error());
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

// Makes the file `name` of `folder` anew (whatever stood under the name is
// removed, never written through) and writes `bytes` into it, flushed to
// stable storage when `flush` says so.
enum class Flush { No, Yes };
Result<void> write_file(int folder, const std::string& name, std::string_view bytes, Flush flush) {
  ZAVO_TRY(file, zavo_fs::create_fresh_file(folder, name));
  auto written = write_all(file.get(), bytes);
  if (written && flush == Flush::Yes) written = zavo_fs::full_sync(file.get());
  if (const int closed = file.close(); closed != 0 && written) {
    written = zavo_core::fail(std::error_code(closed, std::system_category()));
  }
  return written;
}

// Moves `from` onto `to` within `folder`; a folder standing under `to` is
// removed first (a rename replaces a file or a link, not a folder).
Result<void> rename_within(int folder, const std::string& from, const std::string& to) {
  if (::renameat(folder, from.c_str(), folder, to.c_str()) == 0) return {};
  if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST)
    return zavo_core::fail(last_error());
  ZAVO_TRY_VOID(zavo_fs::remove_entry(folder, to));
  if (::renameat(folder, from.c_str(), folder, to.c_str()) != 0) {
    return zavo_core::fail(last_error());
  }
  return {};
}

// A failure of the file system as Error::Io, its context phrases kept.
zavo_core::ErrorChain as_io(zavo_core::ErrorChain error) {
  const auto* code = error.find<std::error_code>();
  if (code == nullptr) return error;
  zavo_core::ErrorChain typed(Error::io(*code));
  for (const auto& phrase : error.contexts()) typed = std::move(typed).context(phrase);
  return typed;
}

Result<void> as_io(Result<void> result) {
  if (result) return result;
  return zavo_core::fail(as_io(std::move(result).error()));
}

// Keeps two writers of one item (same temporary name) apart. Striped, so the
// table never grows; two items that share a stripe merely wait a moment.
std::mutex& item_lock(const std::filesystem::path& image) {
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<std::string>{}(image.native()) % stripes.size()];
}

Result<void> store_fresh(int folder, std::string_view ulid, const std::filesystem::path& image,
                         const ThumbnailFetch::Fresh& fresh) {
  const std::string id(ulid);
  const std::string temporary = "." + id + ".img.tmp";
  const std::lock_guard lock(item_lock(image));
  ZAVO_TRY_VOID(as_io(write_file(folder, temporary, fresh.bytes, Flush::Yes)));
  ZAVO_TRY_VOID(as_io(rename_within(folder, temporary, id + ".img")));
  // The image is in place; a tag that cannot be written or removed only
  // costs a full fetch next time.
  if (fresh.etag) {
    (void)write_file(folder, id + ".etag", *fresh.etag, Flush::No);
  } else {
    (void)zavo_fs::remove_entry(folder, id + ".etag");
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> cached_thumbnail(const client::ApiClient& client,
                                               const std::filesystem::path& folder,
                                               std::string_view ulid) {
  if (!is_plain_id(ulid)) return zavo_core::fail(Error::other("invalid item id"));

  // The cache's file names list the account's items: a folder of the
  // user's alone, worked in through its descriptor, which stays open from
  // one request to the next while the folder stays what it was.
  static zavo_fs::KeptPrivateDir kept;
  auto opened = kept.open(folder);
  if (!opened) return zavo_core::fail(as_io(std::move(opened).error()));
  const zavo_core::UniqueFd& cache = **opened;

  const std::string image_name = std::string(ulid) + ".img";
  const std::filesystem::path image = folder / image_name;
  // A tag without its image would revalidate nothing.
  const std::optional<std::string> cached_tag =
      image_exists(cache.get(), image_name) ? stored_tag(cache.get(), std::string(ulid) + ".etag")
                                            : std::optional<std::string>();

  ZAVO_TRY(fetch, client.thumbnail(ulid, cached_tag));
  if (std::holds_alternative<ThumbnailFetch::NotModified>(fetch.outcome)) return image;
  if (std::holds_alternative<ThumbnailFetch::NotReady>(fetch.outcome)) {
    if (image_exists(cache.get(), image_name)) return image;
    return zavo_core::fail(Error::other("thumbnail still rendering"));
  }
  ZAVO_TRY_VOID(
      store_fresh(cache.get(), ulid, image, std::get<ThumbnailFetch::Fresh>(fetch.outcome)));
  return image;
}

}  // namespace zavo_api::thumbs
