/*
 * Hands URLs and files to the desktop. A URL goes to its default application if its scheme is on a
 * short list; an existing path becomes a file: URI and takes the same way. Revealing a file asks
 * the file manager over the session bus and falls back on opening the parent folder when that
 * fails. URLs and paths pass a check for NUL bytes before GIO gets them, and GIO's errors come
 * back as error chains.
 */
#include "quilo_shell/opener.hpp"

#include <gio/gio.h>

#include <array>
#include <memory>
#include <system_error>

#include "zavo_platform/session_bus.hpp"

namespace QuiloRuzorur::shell {
namespace {

using zavo_core::error::Error;

// How long the file manager may take to answer ShowItems (it may have to be
// started first).
constexpr int kShowItemsTimeoutMs = 10'000;

// Kept in lower case; matching ignores case, so "HTTPS" passes too. "file" is not listed: local
// files go through open_path.
constexpr std::array<std::string_view, 4> kAllowedSchemes = {"http", "https", "mailto", "tel"};

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
struct GUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using OwnedText = std::unique_ptr<char, GFree>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds only A to Z, whatever the locale; other bytes must be equal.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Takes the error over: its text is copied before g_clear_error frees it, so the caller's pointer
// is dead afterwards.
zavo_core::ErrorChain gio_error(GError* error) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return Error::other(std::move(text));
}

// A file: URI for the path, as GIO writes it (escaped, absolute).
std::string file_uri(const std::filesystem::path& path) {
  std::unique_ptr<GFile, GUnref> file(g_file_new_for_path(path.c_str()));
  // The temporary owner lives until the result has been copied from it, then frees GIO's string.
  return OwnedText(g_file_get_uri(file.get())).get();
}

zavo_core::Result<void> launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return zavo_core::fail(gio_error(error));
  }
  return {};
}

// GIO takes C strings, which end at the first NUL: the rest of the text would be dropped
// unnoticed.
zavo_core::Result<void> refuse_nul(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) {
    return zavo_core::fail(Error::other("invalid " + std::string(what) + ": contains a NUL byte"));
  }
  return {};
}

// Asks the file manager to show `uri` selected.
zavo_core::Result<void> show_items(const std::string& uri) {
  GError* error = nullptr;
  const auto address = zavo_platform::session_bus_address();
  if (!address) return zavo_core::fail(Error::other("no session bus"));
  // A connection of its own, not GLib's shared one; it is released on return.
  std::unique_ptr<GDBusConnection, GUnref> bus(g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus) return zavo_core::fail(gio_error(error));
  const char* uris[] = {uri.c_str(), nullptr};
  // Blocks the calling thread until the answer or the timeout. The call consumes the floating
  // argument tuple.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error);
  if (reply == nullptr) return zavo_core::fail(gio_error(error));
  g_variant_unref(reply);
  return {};
}

}  // namespace

// The part before the first colon, as a view into `url`: "mailto:x" gives "mailto". Empty when
// there is no colon, the first character is no letter, or another character does not belong, as
// the slash in "a/b:c".
std::string_view url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return {};
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = url[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return url.substr(0, colon);
}

bool opener_url_allowed(std::string_view url) {
  const auto scheme = url_scheme(url);
  for (const auto allowed : kAllowedSchemes) {
    if (equals_ignoring_case(scheme, allowed)) return true;
  }
  return false;
}

zavo_core::Result<void> open_url(const std::string& url) {
  if (!opener_url_allowed(url)) {
    return zavo_core::fail(
        Error::other("refusing to open '" + std::string(url_scheme(url)) + "' URL"));
  }
  ZAVO_TRY_VOID(refuse_nul(url, "url"));
  return launch_uri(url);
}

zavo_core::Result<void> open_path(const std::filesystem::path& path) {
  ZAVO_TRY_VOID(refuse_nul(path.native(), "path"));
  std::error_code code;
  if (!std::filesystem::exists(path, code)) {
    // A path that is merely missing leaves `code` clear, so the failure needs a code of its own.
    if (!code) code = std::make_error_code(std::errc::no_such_file_or_directory);
    return zavo_core::fail(code);
  }
  return launch_uri(file_uri(path));
}

zavo_core::Result<void> reveal_item(const std::filesystem::path& path) {
  ZAVO_TRY_VOID(refuse_nul(path.native(), "path"));
  std::error_code code;
  // Resolves symbolic links, so a link's target is what gets shown.
  const auto canonical = std::filesystem::canonical(path, code);
  if (code) return zavo_core::fail(code);
  if (show_items(file_uri(canonical))) return {};
  return open_path(canonical.parent_path());
}

}  // namespace QuiloRuzorur::shell
