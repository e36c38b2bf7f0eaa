// The web application's commands, their bodies: environment, stored web
// domain, navigation and badge of the window "main", notifications, sharing,
// external links, image picking and passkeys. The command table plugs each
// body in by name and hands it what it needs of the desktop as plain function
// values, so that the bodies are tested without a window.
//
//   bridge::navigate_to(url, main_exists, [&](const std::string& u) { return main.navigate(u); });
//   bridge::share(url, text, title, {write_clipboard, show_plain_notification});
//
// Replies are JSON values (records in field order); a failure that rejects the
// page's call is a plain text. Unless a body says otherwise it never waits:
// image picking waits for the user's dialog, passkeys for the platform, and
// the native notification path for the notification service, so those run on
// the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/passkey.hpp"
#include "zavo_core/result.hpp"

namespace QuiloRuzorur::bridge {

using Json = nlohmann::ordered_json;
// A JSON reply, or the text that rejects the call.
using Reply = tl::expected<Json, std::string>;

// --- State --------------------------------------------------------------

// BridgeEnv: {"is_dev", "platform", "version"}.
[[nodiscard]] Json get_env();
// The stored web domain as a JSON text, or null.
[[nodiscard]] Json get_domain(context::AppContext& context);
// Store `domain` as it is ("" stays ""), mirror it into the active account
// and save the settings file, all under the settings lock. A failed save
// rejects with its message; the change stays in memory.
[[nodiscard]] Reply save_domain(context::AppContext& context, std::string domain);
[[nodiscard]] Reply clear_domain(context::AppContext& context);

// Loads an address in "main"; fails with the shell's text.
using LoadInMain = std::function<zavo_core::Result<void>(const std::string& url)>;
// Without "main": true and nothing else. Only absolute http and https
// addresses load; any other scheme is refused with "refusing to open '<scheme>'
// URL", since "main" holds the bridge.
[[nodiscard]] Reply navigate_to(std::string_view url, bool main_exists, const LoadInMain& load);

// Sets the badge count of "main" (none removes it).
using SetBadge = std::function<zavo_core::Result<void>(std::optional<std::int64_t>)>;
// A count above 0 is shown, anything else removes the badge.
[[nodiscard]] Reply set_badge(std::int64_t count, bool main_exists, const SetBadge& set);

// --- Notifications ------------------------------------------------------

// The shell's notification facility: nothing on success, else its error text.
using ShowPlainNotification =
    std::function<std::optional<std::string>(const std::string& title, const std::string& body)>;

struct NotificationPaths {
  // Whether the native notification functions can be used (zavo_notif_supported).
  std::function<bool()> native_supported;
  ShowPlainNotification show_plain;
};

// The native path (QuiloRuzorur::notifications::show, which waits for the
// service), or else the shell's facility without the url.
[[nodiscard]] Reply show_notification(const std::string& title, const std::string& body,
                                      const std::optional<std::string>& url,
                                      const NotificationPaths& paths);

enum class PermissionQuery { Read, Request };
// "granted", "denied" or "default"; "granted" without native notifications.
[[nodiscard]] Json notification_permission(PermissionQuery query, const NotificationPaths& paths);

// --- Share and links ----------------------------------------------------

// Whether a page's text counts as absent: empty or only Unicode White_Space.
[[nodiscard]] bool is_blank(std::string_view text);

struct ShareFacilities {
  std::function<zavo_core::Result<void>(const std::string& text)> write_clipboard;
  ShowPlainNotification show_plain;
};

// ShareResult: {"success", "method"} or {"success", "error"}.
[[nodiscard]] Json share(const std::optional<std::string>& url,
                         const std::optional<std::string>& text,
                         const std::optional<std::string>& title,
                         const ShareFacilities& facilities);

// Hands an address to the system's default handler, as one argument.
using OpenUrl = std::function<zavo_core::Result<void>(const std::string& url)>;
// Parses `url`, refuses every scheme but http and https, and opens the
// normalised address.
[[nodiscard]] Reply open_external(std::string_view url, const OpenUrl& open);

// --- Image picking ------------------------------------------------------

// The open dialog the command asks for.
struct OpenFileDialog {
  std::string title;
  std::string filter_name;
  std::vector<std::string> extensions;  // without dots, lower case
};

// The dialog's single outcome.
struct DialogCancelled {};
struct DialogClosed {};  // torn down or never shown
struct DialogInvalidPath {
  std::string reason;
};
using DialogOutcome =
    std::variant<std::filesystem::path, DialogCancelled, DialogClosed, DialogInvalidPath>;
using PickFile = std::function<DialogOutcome(const OpenFileDialog& dialog)>;

// "Bild auswählen" with the filter "Bilder".
[[nodiscard]] const OpenFileDialog& image_dialog();

// At most this many bytes are returned (25 MiB).
inline constexpr std::uint64_t kMaxImageBytes = 25ull * 1024 * 1024;

// PickImageResult: {"success", "base64", "mimeType"} or {"success", "error"}.
[[nodiscard]] Json pick_image(const PickFile& pick);
// The reading half: a regular file of at most kMaxImageBytes, however big it
// claims to be, in Base64 with its MIME type.
[[nodiscard]] Json read_image(const std::filesystem::path& path);
// The MIME type by the file name's extension, regardless of case;
// "application/octet-stream" when there is none or it is unknown.
[[nodiscard]] std::string_view mime_type_for(const std::filesystem::path& path);

// --- Passkeys -----------------------------------------------------------

// PasskeyBridgeResult of one ceremony over `anchor` (the calling window's
// native toplevel, held for the call; may be null).
[[nodiscard]] Json run_passkey(passkey::CeremonyKind kind, std::string_view options,
                               const std::shared_ptr<void>& anchor,
                               const passkey::CeremonyDeps& deps = {});

}  // namespace QuiloRuzorur::bridge
