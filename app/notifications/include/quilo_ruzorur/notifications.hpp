// System notifications, the program's side: set up once at start, a click on
// a notification opens its address in the main window, and three operations
// for the web bridge (read the permission, request it, show a notification).
//
//   notifications::init(app, open_main_window);            // setup hook, main thread
//   std::string word = notifications::permission_state().get();    // "granted", ...
//   notifications::ShowResult shown = notifications::show(title, body, url).get();
//
// All platform work goes through the native zavo_notif_* functions. The
// operations return at once with a future; the native answer fulfils it from
// whatever thread the platform uses, so wait for it where waiting is allowed
// (the blocking pool), never on the main thread. The bridge calls them only
// after zavo_notif_supported() has said 1.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "quilo_shell/app.hpp"
#include "zavo_bridge/notifications.h"

namespace QuiloRuzorur::notifications {

// Starts opening the main window at its usual address; returns before the
// window exists. The start-up passes its open_main_window here.
using OpenMainWindow = std::function<void(const shell::AppHandle&)>;

// What a click needs: the application and the way to open the main window.
struct ClickTarget {
  shell::AppHandle app;
  OpenMainWindow open_main_window;
};

// The native functions this module calls. Tests install stand-ins.
struct NativeFunctions {
  int32_t (*supported)() = zavo_notif_supported;
  void (*init)(zavo_notif_click_cb) = zavo_notif_init;
  void (*permission_state)(zavo_notif_permission_cb, void*) = zavo_notif_permission_state;
  void (*request_permission)(zavo_notif_permission_cb, void*) = zavo_notif_request_permission;
  void (*show)(const char*, const char*, const char*, zavo_notif_show_cb, void*) = zavo_notif_show;
};
void install_native_functions(const NativeFunctions& functions);

// Main thread, once, during setup. When notifications are usable, fills the
// click target (the first one stays) and then installs on_click; otherwise
// logs that clicks are disabled.
void init(const shell::AppHandle& app, OpenMainWindow open_main_window);

// The click target that init stored, or null.
[[nodiscard]] const ClickTarget* app_handle();

// The native click callback: copies the URL and posts open_clicked_url to the
// main thread. Any thread; never touches a window.
void on_click(const char* url) noexcept;

// Main thread. An http or https URL navigates the window "main"; any other
// URL (or none) only brings it forward. Without a window "main" the main
// window is opened at its usual address and the URL dropped.
void open_clicked_url(const ClickTarget& target, std::optional<std::string> url);

// Whether the native functions found a notification service
// (zavo_notif_supported said 1). The first call may wait up to two seconds
// for the session bus.
[[nodiscard]] bool usable();

// "granted" for 1, "denied" for 2, "default" for everything else.
[[nodiscard]] std::string_view permission_word(int32_t state);

using PermissionFunction = void (*)(zavo_notif_permission_cb, void*);

// Asks `ask` and gives its word; "default" when the answer never comes
// (the callback's box freed unsent). Never fails.
[[nodiscard]] std::future<std::string> permission_name(PermissionFunction ask);
[[nodiscard]] std::future<std::string> permission_state();
// The user may see the system's permission prompt.
[[nodiscard]] std::future<std::string> request_permission();

// Success, or the error text as the platform gave it.
using ShowResult = tl::expected<void, std::string>;

// Posts a notification; `url` is its click target. A NUL byte in the title,
// body or URL (checked in that order) fails at once with "nul byte found in
// provided data at position: N" and posts nothing.
[[nodiscard]] std::future<ShowResult> show(std::string_view title, std::string_view body,
                                           std::optional<std::string_view> url);

// The native answer callbacks; `context` is the box the operation handed out.
// Any thread; they only hand the value on and free the box.
void on_permission_result(void* context, int32_t state) noexcept;
void on_show_result(void* context, const char* error) noexcept;

// Frees a box without answering, for a native side that gives a request up:
// the waiting operation then reads "default" or "notification callback
// dropped".
void discard_permission_context(void* context) noexcept;
void discard_show_context(void* context) noexcept;

}  // namespace QuiloRuzorur::notifications
