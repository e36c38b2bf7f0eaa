/*
 * Carries out the page's commands as plain functions that take their arguments and the desktop's
 * abilities as function values. Addresses meant for the main view or the system's opener first
 * pass one parser and scheme check, and the callbacks get the parser's string instead of the
 * page's. Saving and clearing the domain share one step that changes, mirrors and saves the
 * settings. Failures take two shapes: functions returning a Reply reject the call, while sharing
 * and image picking answer with a success flag and an error text. An image travels from the picker
 * through a bounded read of one open descriptor to Base64 and a MIME type.
 */
#include "quilo_ruzorur/webapp.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "quilo_app_config/build_constants.hpp"
#include "quilo_ruzorur/notifications.hpp"
#include "zavo_core/text.hpp"
#include "zavo_core/url.hpp"
#include "zavo_core/version.hpp"
#include "zavo_core/white_space.hpp"

namespace QuiloRuzorur::bridge {
namespace {

using zavo_core::url::Url;

// Parses `text` and admits only http and https.
tl::expected<Url, std::string> web_url(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return tl::unexpected(url.error().text());
  if (url->scheme() != "http" && url->scheme() != "https") {
    return tl::unexpected("refusing to open '" + url->scheme() + "' URL");
  }
  // *url is an lvalue, so without the move the parsed address would be copied into the result.
  return std::move(*url);
}

// Saving passes a value even for "", clearing passes nullopt; get_domain later tells the two apart
// as "" and null.
Reply replace_domain(context::AppContext& context, std::optional<std::string> domain) {
  auto saved = context.settings.with([&](settings::Settings& settings) {
    // The order matters: the account mirror takes the new domain from the settings, and the file
    // must be written after both have changed.
    settings.web_domain = std::move(domain);
    settings.store_active_account();
    return settings.save();
  });
  if (!saved) return tl::unexpected(saved.error().text());
  return Json(true);
}

// The page receives this as an ordinary answer, not as a rejection, so it has to look at
// "success".
Json failure(std::string error) { return Json{{"success", false}, {"error", std::move(error)}}; }

// --- images ---

// Closes a descriptor when it goes.
class Descriptor {
 public:
  // Takes ownership of `fd`, including the negative value of a failed open. Copying is deleted
  // because two owners would close the same number twice, and by then it may belong to another
  // file.
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

std::string cannot_read(std::string_view reason) {
  return "cannot read file: " + std::string(reason);
}

// Integer division drops the remainder: 31,000,000 bytes / 1,048,576 is shown as 29 MB.
std::string too_large(std::uint64_t size) {
  return "file too large (" + std::to_string(size / (1024 * 1024)) + " MB, limit " +
         std::to_string(kMaxImageBytes / (1024 * 1024)) + " MB)";
}

// Every started group of 3 bytes becomes 4 characters: 5 bytes need 4 * ((5 + 2) / 3) = 8. The
// extra byte holds the NUL that EVP_EncodeBlock appends, and the final resize drops it again.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // The length is passed as an int, so callers must stay within its range; read_image does so
  // through kMaxImageBytes.
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Extensions must be lower case and without a dot, since mime_type_for compares them exactly with
// a lower-cased one. The views point at literals, so a returned type stays valid for the whole
// run.
struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

// The picker's images first, then the usual companions of a web upload.
constexpr std::array kMimeTypes = {
    MimeEntry{"png", "image/png"},       MimeEntry{"jpg", "image/jpeg"},
    MimeEntry{"jpeg", "image/jpeg"},     MimeEntry{"jpe", "image/jpeg"},
    MimeEntry{"gif", "image/gif"},       MimeEntry{"webp", "image/webp"},
    MimeEntry{"bmp", "image/bmp"},       MimeEntry{"tif", "image/tiff"},
    MimeEntry{"tiff", "image/tiff"},     MimeEntry{"heic", "image/heic"},
    MimeEntry{"heif", "image/heif"},     MimeEntry{"avif", "image/avif"},
    MimeEntry{"svg", "image/svg+xml"},   MimeEntry{"svgz", "image/svg+xml"},
    MimeEntry{"ico", "image/x-icon"},    MimeEntry{"apng", "image/apng"},
    MimeEntry{"jxl", "image/jxl"},       MimeEntry{"pdf", "application/pdf"},
    MimeEntry{"txt", "text/plain"},      MimeEntry{"html", "text/html"},
    MimeEntry{"htm", "text/html"},       MimeEntry{"css", "text/css"},
    MimeEntry{"js", "text/javascript"},  MimeEntry{"json", "application/json"},
    MimeEntry{"xml", "application/xml"}, MimeEntry{"zip", "application/zip"},
    MimeEntry{"mp4", "video/mp4"},       MimeEntry{"mov", "video/quicktime"},
    MimeEntry{"webm", "video/webm"},     MimeEntry{"mp3", "audio/mpeg"},
    MimeEntry{"wav", "audio/wav"},       MimeEntry{"csv", "text/csv"},
};

}  // namespace

// --- State --------------------------------------------------------------

Json get_env() {
  return Json{{"is_dev", build::kDevelopmentBuild},
              {"platform", "macos"},
              {"version", std::string(zavo_core::version::kVersionText)}};
}

Json get_domain(context::AppContext& context) {
  // The lambda returns a copy, so nothing here refers into the settings once `with` has returned.
  const auto domain =
      context.settings.with([](const settings::Settings& settings) { return settings.web_domain; });
  return domain ? Json(*domain) : Json(nullptr);
}

Reply save_domain(context::AppContext& context, std::string domain) {
  return replace_domain(context, std::move(domain));
}

Reply clear_domain(context::AppContext& context) { return replace_domain(context, std::nullopt); }

Reply navigate_to(std::string_view url, bool main_exists, const LoadInMain& load) {
  // Checked before the address is parsed: without the window even a malformed or refused address
  // answers true.
  if (!main_exists) return Json(true);
  auto parsed = web_url(url);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  // Loads the serialised form of what was checked; the raw text could be read differently by a
  // second parser.
  if (auto loaded = load(parsed->str()); !loaded) {
    return tl::unexpected(loaded.error().text());
  }
  return Json(true);
}

Reply set_badge(std::int64_t count, bool main_exists, const SetBadge& set) {
  if (!main_exists) return Json(true);
  auto done = set(count > 0 ? std::optional<std::int64_t>(count) : std::nullopt);
  if (!done) return tl::unexpected(done.error().text());
  return Json(true);
}

// --- Notifications ------------------------------------------------------

Reply show_notification(const std::string& title, const std::string& body,
                        const std::optional<std::string>& url, const NotificationPaths& paths) {
  // Support is asked on each call. A native failure is reported as it is and does not fall back to
  // the plain path.
  if (paths.native_supported()) {
    // The view borrows from `url`, which the caller keeps alive while get() below blocks.
    std::optional<std::string_view> target;
    if (url) target = *url;
    auto shown = notifications::show(title, body, target).get();
    if (!shown) return tl::unexpected(std::move(shown.error()));
    return Json(true);
  }
  if (auto error = paths.show_plain(title, body)) return tl::unexpected(std::move(*error));
  return Json(true);
}

Json notification_permission(PermissionQuery query, const NotificationPaths& paths) {
  if (!paths.native_supported()) return Json("granted");
  auto word = query == PermissionQuery::Read ? notifications::permission_state()
                                             : notifications::request_permission();
  return Json(word.get());
}

// --- Share and links ----------------------------------------------------

bool is_blank(std::string_view text) { return zavo_core::text::trim_white_space(text).empty(); }

Json share(const std::optional<std::string>& url, const std::optional<std::string>& text,
           const std::optional<std::string>& title, const ShareFacilities& facilities) {
  // Blankness only decides whether a part counts; what is copied below keeps its surrounding white
  // space.
  const bool has_url = url && !is_blank(*url);
  const bool has_text = text && !is_blank(*text);
  if (!has_url && !has_text) return failure("No content");

  std::string copied;
  if (has_text && has_url) {
    copied = *text + "\n" + *url;
  } else {
    // At least one part is present here, so without a url `text` is known to hold a value.
    copied = has_url ? *url : *text;
  }
  // A failed copy returns before the notification, so the user is not told of a copy that did not
  // happen.
  if (auto written = facilities.write_clipboard(copied); !written) {
    return failure(written.error().text());
  }
  // The confirmation is a courtesy: its failure does not undo the copy.
  (void)facilities.show_plain(
      title.value_or("Quilo Ruzorur"),
      has_url ? "Link in die Zwischenablage kopiert" : "In die Zwischenablage kopiert");
  return Json{{"success", true}, {"method", "clipboard"}};
}

Reply open_external(std::string_view url, const OpenUrl& open) {
  auto parsed = web_url(url);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  if (auto opened = open(parsed->str()); !opened) {
    return tl::unexpected(opened.error().text());
  }
  return Json(true);
}

// --- Image picking ------------------------------------------------------

const OpenFileDialog& image_dialog() {
  // Each of these extensions also has an entry in kMimeTypes; one added only here could be picked
  // but would be reported as "application/octet-stream".
  static const OpenFileDialog dialog{
      "Bild auswählen",
      "Bilder",
      {"png", "jpg", "jpeg", "gif", "webp", "bmp", "tif", "tiff", "heic", "heif", "avif", "svg"}};
  return dialog;
}

Json pick_image(const PickFile& pick) {
  const DialogOutcome outcome = pick(image_dialog());
  if (const auto* path = std::get_if<std::filesystem::path>(&outcome)) return read_image(*path);
  if (std::holds_alternative<DialogCancelled>(outcome)) return failure("cancelled");
  if (const auto* invalid = std::get_if<DialogInvalidPath>(&outcome)) {
    return failure("invalid path: " + invalid->reason);
  }
  // Only DialogClosed is left here; an alternative newly added to DialogOutcome would end up here
  // too.
  return failure("dialog closed unexpectedly");
}

Json read_image(const std::filesystem::path& path) {
  const std::string& name = path.native();
  // open() stops at the first NUL, so a longer name would silently open the file named by its
  // beginning.
  if (name.find('\0') != std::string::npos) {
    return failure(cannot_read("file name contained an unexpected NUL byte"));
  }
  // Non-blocking, so that a FIFO without a writer cannot hold the open; the
  // kind is checked on the opened file, so nothing can be swapped in between.
  Descriptor file(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return failure(cannot_read(std::strerror(errno)));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return failure(cannot_read(std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return failure(cannot_read("not a regular file"));
  const auto claimed = static_cast<std::uint64_t>(info.st_size);
  // Refused before the buffer is allocated, because its first size is the claimed one.
  if (claimed > kMaxImageBytes) return failure(too_large(claimed));

  // The size may have been a lie (a file that grows while we read): read one
  // byte past the limit at most, and refuse when it arrives.
  std::string bytes(static_cast<std::size_t>(claimed), '\0');
  // The first `filled` bytes of the buffer are file data, the rest is free room.
  std::size_t filled = 0;
  for (;;) {
    // A full buffer grows before the next read, because a read of length 0 returns 0 and would
    // look like the end. A file claiming 0 bytes starts with 4096; one of 10,000 fills its buffer,
    // grows to 20,000 and then sees the end. Growth stops at 26,214,401, one byte past the limit,
    // so a file of exactly 26,214,400 bytes still passes.
    if (filled == bytes.size()) {
      if (bytes.size() > kMaxImageBytes) return failure(too_large(bytes.size()));
      bytes.resize(
          std::min<std::size_t>(std::max<std::size_t>(bytes.size() * 2, 4096), kMaxImageBytes + 1));
    }
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      // A signal interrupted the read before any data came; `filled` is unchanged, so the same
      // read is repeated.
      if (errno == EINTR) continue;
      return failure(cannot_read(std::strerror(errno)));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // Cuts off the unused room, which would otherwise be encoded as zero bytes after the image.
  bytes.resize(filled);
  if (bytes.size() > kMaxImageBytes) return failure(too_large(bytes.size()));
  return Json{
      {"success", true}, {"base64", base64(bytes)}, {"mimeType", std::string(mime_type_for(path))}};
}

// Goes by the name alone: "Foto.JPG" gives "jpg" and so "image/jpeg", whatever the file contains.
std::string_view mime_type_for(const std::filesystem::path& path) {
  constexpr std::string_view kUnknown = "application/octet-stream";
  // Has to be a copy: filename() returns a temporary path, and a reference to its string would
  // dangle.
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  // ".png" is a hidden file without an extension.
  if (dot == std::string::npos || dot == 0) return kUnknown;
  const std::string extension =
      zavo_core::text::ascii_lower(std::string_view(name).substr(dot + 1));
  for (const MimeEntry& entry : kMimeTypes) {
    if (entry.extension == extension) return entry.type;
  }
  return kUnknown;
}

// --- Passkeys -----------------------------------------------------------

Json run_passkey(passkey::CeremonyKind kind, std::string_view options,
                 const std::shared_ptr<void>& anchor, const passkey::CeremonyDeps& deps) {
  // Only a raw pointer is lent to the ceremony; the caller's shared_ptr keeps the window alive
  // until it returns.
  const auto outcome = passkey::run_ceremony(kind, options, anchor.get(), deps);
  return passkey::bridge_result(outcome);
}

}  // namespace QuiloRuzorur::bridge
