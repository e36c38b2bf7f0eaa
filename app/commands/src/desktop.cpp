/*
 * Carries out the desktop actions that the commands ask for, by forwarding them to the app handle,
 * the shell helpers, the bridge or the hooks given to the object. Actions on a window look it up
 * by label on each call and keep no window between calls, so a window that has gone is noticed at
 * the next use. A missing window is an error for actions that return a result, and a plain false
 * or null for the queries.
 */
#include "quilo_ruzorur/commands/desktop.hpp"

#include "quilo_app_config/configuration.hpp"
#include "quilo_ruzorur/task_runtime.hpp"
#include "quilo_shell/clipboard.hpp"
#include "quilo_shell/opener.hpp"
#include "zavo_bridge/launcher_badge.hpp"
#include "zavo_bridge/plain_notification.hpp"
#include "zavo_core/error.hpp"

namespace QuiloRuzorur::commands {

namespace {

// Turns a missing window into an error that names the label, so callers can pass it on with
// ZAVO_TRY.
zavo_core::Result<shell::Window> window_of(const shell::AppHandle& app, std::string_view label) {
  auto window = app.get_window(label);
  if (!window) {
    return zavo_core::fail(
        zavo_core::error::Error::other("window " + std::string(label) + " not found"));
  }
  return std::move(*window);
}

}  // namespace

// An unset hook makes this a silent no-op, as in open_main_window(); neither has a result to
// report through.
void ShellDesktop::refresh_tray() const {
  if (hooks_.refresh_tray) hooks_.refresh_tray(app_);
}

void ShellDesktop::open_main_window() const {
  if (hooks_.open_main_window) hooks_.open_main_window(app_);
}

zavo_core::Result<void> ShellDesktop::open_signin_window(bool clear_browsing_data) const {
  // Unlike the tray and main window hooks, a missing one is reported, because the caller gets a
  // result and must not take the window for opened.
  if (!hooks_.open_signin_window) {
    return zavo_core::fail(zavo_core::error::Error::other("sign-in window not available"));
  }
  return hooks_.open_signin_window(app_, clear_browsing_data);
}

bool ShellDesktop::has_window(std::string_view label) const {
  return app_.get_window(label).has_value();
}

zavo_core::Result<void> ShellDesktop::clear_browsing_data(std::string_view label) const {
  ZAVO_TRY(window, window_of(app_, label));
  return window.clear_all_browsing_data();
}

zavo_core::Result<void> ShellDesktop::request_close(std::string_view label) const {
  ZAVO_TRY(window, window_of(app_, label));
  return window.close();
}

zavo_core::Result<void> ShellDesktop::navigate_main(const std::string& url) const {
  ZAVO_TRY(window, window_of(app_, "main"));
  return window.navigate(url);
}

zavo_core::Result<void> ShellDesktop::set_main_badge(std::optional<std::int64_t> count) const {
  ZAVO_TRY(window, window_of(app_, "main"));
  // The window comes first: if it is missing or refuses the badge, the method returns here and the
  // launcher is not touched.
  ZAVO_TRY_VOID(window.set_badge_count(count));
  // Talking to the bus waits; the caller may be the main thread.
  context::runtime()->spawn_blocking([count] {
    zavo_bridge::show_launcher_badge("application://" + std::string(kAppIdentifier) + ".desktop",
                                     count);
  });
  return {};
}

std::optional<std::string> ShellDesktop::show_notification(const std::string& title,
                                                           const std::string& body) const {
  return zavo_bridge::post_plain_notification(title, body);
}

shell::OpenDialogResult ShellDesktop::show_open_dialog(
    const shell::OpenDialogRequest& request) const {
  return shell::show_open_dialog(request);
}

// Null covers both cases, no window with this label and a window without a native toplevel, so
// callers must test the pointer before use.
std::shared_ptr<void> ShellDesktop::native_toplevel(std::string_view label) const {
  auto window = app_.get_window(label);
  if (!window) return nullptr;
  auto toplevel = window->native_toplevel();
  return toplevel ? std::move(*toplevel) : nullptr;
}

void ShellDesktop::emit(std::string_view event, const nlohmann::json& payload) const {
  app_.emit(event, payload);
}

zavo_core::Result<void> ShellDesktop::write_clipboard(const std::string& text) const {
  return shell::write_clipboard_text(text);
}

zavo_core::Result<void> ShellDesktop::open_path(const std::string& path) const {
  return shell::open_path(path);
}

zavo_core::Result<void> ShellDesktop::open_url(const std::string& url) const {
  return shell::open_url(url);
}

zavo_core::Result<void> ShellDesktop::reveal_item(const std::string& path) const {
  return shell::reveal_item(path);
}

}  // namespace QuiloRuzorur::commands
