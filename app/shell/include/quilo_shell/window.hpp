// Windows with one web view each, found by their exact label.
//
// `Window` is a cheap, copyable handle that may be used from any thread: each
// operation is carried out on the main thread (inline when called there) and
// its result handed back. Once the window is destroyed, operations fail with
// "window <label> is closed". `url()` reads a copy kept for other threads and
// never waits for the main thread; it may name a page still loading, so it
// never decides rights: command checks use the committed address of the
// calling page, handed with each call (CommandCall::page_url).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "quilo_app_config/window_definition.hpp"
#include "zavo_core/result.hpp"

namespace QuiloRuzorur::shell {

namespace detail {
class WindowCore;
}

// Identifies a persistent website data store (cookies, storage, cache).
using DataStoreId = std::array<std::uint8_t, 16>;

// The address of a page of the built-in assets at the application's origin,
// e.g. app_page_url("index.html").
[[nodiscard]] std::string app_page_url(std::string_view path);

// Whether a page address lies at the application's own origin.
[[nodiscard]] bool is_app_page_url(std::string_view url);

// What a window is created with: a window definition (the shell's defaults:
// visible, focused, resizable, 800 by 600, the default data store) and the
// script for its main frame.
struct WindowBuilder {
  // `url`: an external address, or app_page_url(...).
  WindowBuilder(std::string label, std::string url) {
    definition.label = std::move(label);
    definition.page = ExternalPage{std::move(url)};
  }
  // A window of the configuration's window list.
  explicit WindowBuilder(WindowDefinition configured) : definition(std::move(configured)) {}

  WindowBuilder& with_title(std::string text) {
    definition.title = std::move(text);
    return *this;
  }
  WindowBuilder& with_inner_size(double width, double height) {
    definition.width = width;
    definition.height = height;
    return *this;
  }
  WindowBuilder& with_min_inner_size(double width, double height) {
    definition.min_width = width;
    definition.min_height = height;
    return *this;
  }
  WindowBuilder& centered() {
    definition.center = true;
    return *this;
  }
  WindowBuilder& with_visible(bool on) {
    definition.visible = on;
    return *this;
  }
  WindowBuilder& with_focused(bool on) {
    definition.focus = on;
    return *this;
  }
  WindowBuilder& with_resizable(bool on) {
    definition.resizable = on;
    return *this;
  }
  // Windows that name the same identifier share one persistent website data
  // store, across runs; windows that name none share the default store.
  WindowBuilder& with_data_store(DataStoreId id) {
    definition.data_store_identifier = id;
    return *this;
  }
  // Runs at document start in the main frame of every page the window loads,
  // never in sub-frames.
  WindowBuilder& with_initialization_script(std::string script) {
    initialization_script = std::move(script);
    return *this;
  }

  WindowDefinition definition;
  std::optional<std::string> initialization_script;
};

class Window {
 public:
  explicit Window(std::shared_ptr<detail::WindowCore> core) : core_(std::move(core)) {}

  [[nodiscard]] const std::string& label() const;

  // Loads `url` in the web view (an external address or app_page_url(...)).
  [[nodiscard]] zavo_core::Result<void> navigate(const std::string& url) const;
  [[nodiscard]] zavo_core::Result<void> show() const;
  [[nodiscard]] zavo_core::Result<void> hide() const;
  [[nodiscard]] zavo_core::Result<void> unminimize() const;
  // Raises the window and gives it the keyboard focus.
  [[nodiscard]] zavo_core::Result<void> set_focus() const;
  // Asks the window to close, exactly like the user's close button: the
  // window-event handler sees a close request and may prevent it.
  [[nodiscard]] zavo_core::Result<void> close() const;
  [[nodiscard]] zavo_core::Result<bool> is_visible() const;
  // Hands `script` to the page's main frame; does not wait for it to finish.
  [[nodiscard]] zavo_core::Result<void> eval(const std::string& script) const;
  // Runs `script` in the page's main frame and hands its completion value,
  // as JSON, to `done` on the main thread: null for undefined, an error when
  // the script threw, returned something JSON cannot hold, or the window is
  // gone. A returned promise is not awaited. Returns at once on any thread.
  void evaluate(const std::string& script,
                std::function<void(zavo_core::Result<nlohmann::json>)> done) const;
  // Writes a PNG of the web view's visible part to `path`, then calls `done`
  // on the main thread (an error when no snapshot could be taken or written).
  void snapshot(std::string path, std::function<void(zavo_core::Result<void>)> done) const;
  // Starts clearing every kind of website data of the window's data store.
  // A `navigate` issued before the clearing ends loads only after it.
  [[nodiscard]] zavo_core::Result<void> clear_all_browsing_data() const;

  // The window's badge count; none: no badge. The shell keeps one count per
  // window; showing it on the desktop is the platform layer's part
  // (zavo_bridge::show_launcher_badge).
  [[nodiscard]] zavo_core::Result<void> set_badge_count(std::optional<std::int64_t> count) const;
  [[nodiscard]] zavo_core::Result<std::optional<std::int64_t>> badge_count() const;

  // The native toplevel window (a GtkWindow), held by a reference of its own
  // for as long as the handle lives, so platform code may present over it.
  [[nodiscard]] zavo_core::Result<std::shared_ptr<void>> native_toplevel() const;

  // The address the web view shows now ("" before the first load), possibly
  // that of a load not yet committed while the previous page still runs.
  // For display only, never for a trust decision. Any thread.
  [[nodiscard]] std::string url() const;

  [[nodiscard]] const std::shared_ptr<detail::WindowCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::WindowCore> core_;
};

// A close request, as the window-event handler sees it.
class CloseRequest {
 public:
  // Keeps the window: the close does not happen.
  void prevent_close() { prevented_ = true; }
  [[nodiscard]] bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

enum class WindowEventKind {
  CloseRequested,  // `close_request` is set; the handler may prevent the close
  Destroyed,       // the window is gone; its label is free again
};

struct WindowEvent {
  WindowEventKind kind;
  CloseRequest* close_request = nullptr;
};

}  // namespace QuiloRuzorur::shell
