// A window that the window shell creates by itself at start, from the
// configuration. The client configures exactly one: `settings`, the built-in
// settings UI, created hidden and centred; the start-up builds `main` and
// `login` itself at run time.
//
// Plain immutable data. Every member's initialiser is the shell's default;
// sizes and positions are logical pixels.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace QuiloRuzorur {

// Where a window's page comes from.
struct AppPage {
  std::string path;  // a path inside the built-in assets, e.g. "index.html"
  bool operator==(const AppPage&) const = default;
};
struct ExternalPage {
  std::string url;  // a web address
  bool operator==(const ExternalPage&) const = default;
};
using WindowPage = std::variant<AppPage, ExternalPage>;

enum class WindowTheme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };

struct Rgba8 {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
  bool operator==(const Rgba8&) const = default;
};

struct WindowDefinition {
  std::string label = "main";
  bool create_at_start = true;
  WindowPage page = AppPage{"index.html"};
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x;
  std::optional<double> y;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title = "Quilo Ruzorur";  // the shell's generic title
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<WindowTheme> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;  // absent: the shell decides
  std::optional<Rgba8> background_color;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  std::optional<std::string> data_directory;
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
  bool general_autofill = true;

  bool operator==(const WindowDefinition&) const = default;
};

// The one configured window: `settings`, hidden and centred, 980 by 760 and no
// smaller than 760 by 580, showing "index.html" of the built-in assets.
[[nodiscard]] WindowDefinition settings_window_definition();

}  // namespace QuiloRuzorur
