#include "quilo_ruzorur/commands/desktop.hpp"

#include "zavo_core/error.hpp"

namespace QuiloRuzorur::commands {

namespace {

zavo_core::Result<shell::Window> window_of(const shell::AppHandle& app, std::string_view label) {
  auto window = app.get_window(label);
  if (!window) {
    return zavo_core::fail(
        zavo_core::error::Error::other("window " + std::string(label) + " not found"));
  }
  return std::move(*window);
}

}  // namespace

void ShellDesktop::refresh_tray() const {
  if (hooks_.refresh_tray) hooks_.refresh_tray(app_);
}

void ShellDesktop::open_main_window() const {
  if (hooks_.open_main_window) hooks_.open_main_window(app_);
}

zavo_core::Result<void> ShellDesktop::open_signin_window(bool clear_browsing_data) const {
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

}  // namespace QuiloRuzorur::commands
