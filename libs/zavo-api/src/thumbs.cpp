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
  // A redirect is not followed, so its body is no image: caching it would
  // serve a page of HTML as a picture.
  if (reply.status >= 300) return zavo_core::fail(error_for(reply));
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

Result<std::string> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zavo_core::fail(last_error());
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const auto error = last_error();
      ::close(fd);
      return zavo_core::fail(error);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// The stored tag, when it can still be sent: readable, UTF-8 and free of
// control characters (the folder is outside our hands; a tag with a line
// break must not reach a request header).
std::optional<std::string> stored_tag(const std::filesystem::path& tag_path) {
  auto text = read_whole(tag_path);
  if (!text || !is_utf8(*text) || has_control_character(*text)) return std::nullopt;
  return std::move(*text);
}

bool image_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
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

// Creates or truncates `path` and writes `bytes` into it, flushed to stable
// storage when `flush` says so.
enum class Flush { No, Yes };
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes, Flush flush) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return zavo_core::fail(last_error());
  auto written = write_all(fd, bytes);
  if (written && flush == Flush::Yes) written = zavo_fs::full_sync(fd);
  if (::close(fd) != 0 && written) written = zavo_core::fail(last_error());
  return written;
}

Result<void> as_io(Result<void> result) {
  if (result) return result;
  if (const auto* code = result.error().find<std::error_code>()) {
    return zavo_core::fail(Error::io(*code));
  }
  return result;
}

// Keeps two writers of one item (same temporary name) apart. Striped, so the
// table never grows; two items that share a stripe merely wait a moment.
std::mutex& item_lock(const std::filesystem::path& image) {
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<std::string>{}(image.native()) % stripes.size()];
}

Result<void> store_fresh(const std::filesystem::path& folder, std::string_view ulid,
                         const std::filesystem::path& image, const std::filesystem::path& tag,
                         const ThumbnailFetch::Fresh& fresh) {
  const std::filesystem::path temporary = folder / ("." + std::string(ulid) + ".img.tmp");
  const std::lock_guard lock(item_lock(image));
  ZAVO_TRY_VOID(as_io(write_file(temporary, fresh.bytes, Flush::Yes)));
  if (::rename(temporary.c_str(), image.c_str()) != 0) {
    return zavo_core::fail(Error::io(last_error()));
  }
  // The image is in place; a tag that cannot be written or removed only
  // costs a full fetch next time.
  if (fresh.etag) {
    (void)write_file(tag, *fresh.etag, Flush::No);
  } else {
    (void)::unlink(tag.c_str());
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> cached_thumbnail(const client::ApiClient& client,
                                               const std::filesystem::path& folder,
                                               std::string_view ulid) {
  if (!is_plain_id(ulid)) return zavo_core::fail(Error::other("invalid item id"));

  // The cache's file names list the account's items.
  if (auto made = zavo_fs::create_private_dirs(folder); !made) {
    if (const auto* code = made.error().find<std::error_code>()) {
      return zavo_core::fail(Error::io(*code));
    }
    return zavo_core::fail(std::move(made).error());
  }

  const std::filesystem::path image = folder / (std::string(ulid) + ".img");
  const std::filesystem::path tag = folder / (std::string(ulid) + ".etag");
  // A tag without its image would revalidate nothing.
  const std::optional<std::string> cached_tag =
      image_exists(image) ? stored_tag(tag) : std::optional<std::string>();

  ZAVO_TRY(fetch, client.thumbnail(ulid, cached_tag));
  if (std::holds_alternative<ThumbnailFetch::NotModified>(fetch.outcome)) return image;
  if (std::holds_alternative<ThumbnailFetch::NotReady>(fetch.outcome)) {
    if (image_exists(image)) return image;
    return zavo_core::fail(Error::other("thumbnail still rendering"));
  }
  ZAVO_TRY_VOID(
      store_fresh(folder, ulid, image, tag, std::get<ThumbnailFetch::Fresh>(fetch.outcome)));
  return image;
}

}  // namespace zavo_api::thumbs
