// What the command bodies need of the desktop, behind one small interface, so
// that the bodies run and are tested without windows.
//
//   void pause_sync(context::AppContext& context, const Desktop& desktop) {
//     ...
//     desktop.refresh_tray();
//   }
//
// The program's implementation is ShellDesktop, over the shell's AppHandle;
// tests use testing::RecordingDesktop (target quilo_commands_testing), which
// records every call in order and answers as the test set it up.
//
// Adding a member (events, clipboard, opener, navigation, badge, ...):
//   1. declare it here as a pure virtual const member, in a block of its own
//      with a comment on what it does and which thread may call it;
//   2. implement it in ShellDesktop (src/desktop.cpp), over shell::AppHandle,
//      or, when it lives in a folder built after this one (the tray, the web
//      windows), through a function value of DesktopHooks filled in by
//      app/main/src/main_body.cpp;
//   3. record it in testing::RecordingDesktop as one line "<member> <args>".
// Every member may be called from any thread: ShellDesktop hands window work
// to the main thread itself. No member throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "quilo_ruzorur/token_store.hpp"
#include "quilo_shell/app.hpp"
#include "quilo_shell/file_dialog.hpp"
#include "zavo_core/result.hpp"

namespace QuiloRuzorur::commands {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // --- tray -------------------------------------------------------------
  // Recomputes the tray's icon, tooltip and menu from the engines' status
  // and the tokens the tray last read. Waits for the status locks and the
  // main thread, never for the keychain; never fails towards the caller.
  virtual void refresh_tray() const = 0;

  // --- the web windows ----------------------------------------------------
  // Starts opening (or focusing) the `main` window on the active account's
  // web application and returns at once.
  virtual void open_main_window() const = 0;
  // Opens the sign-in window `login`, or sends the open one back to the
  // sign-in page; with `clear_browsing_data` its website data is cleared.
  [[nodiscard]] virtual zavo_core::Result<void> open_signin_window(
      bool clear_browsing_data) const = 0;

  // --- any window, by label -----------------------------------------------
  [[nodiscard]] virtual bool has_window(std::string_view label) const = 0;
  // Clears every kind of website data of the window's web view.
  [[nodiscard]] virtual zavo_core::Result<void> clear_browsing_data(
      std::string_view label) const = 0;
  // Sends the window a close request, as the user's close button does: the
  // window-event handler decides (`main` and `settings` only hide).
  [[nodiscard]] virtual zavo_core::Result<void> request_close(std::string_view label) const = 0;

  // --- the web application: main's page and badge, notifications, dialogs --
  // Loads `url` in `main`'s web view; the window is neither shown nor
  // focused. Fails when there is no `main`.
  [[nodiscard]] virtual zavo_core::Result<void> navigate_main(const std::string& url) const = 0;
  // Sets `main`'s badge count; none removes it. Fails when there is no `main`.
  [[nodiscard]] virtual zavo_core::Result<void> set_main_badge(
      std::optional<std::int64_t> count) const = 0;
  // The shell's plain notification (no click target, whatever the native
  // notification functions can do): nothing on success, else the error
  // text. Waits for the notification service: never on the main thread.
  [[nodiscard]] virtual std::optional<std::string> show_notification(
      const std::string& title, const std::string& body) const = 0;
  // The open dialog; waits for the user: blocking pool only.
  [[nodiscard]] virtual shell::OpenDialogResult show_open_dialog(
      const shell::OpenDialogRequest& request) const = 0;
  // The native toplevel of the window `label`, held for as long as the
  // pointer lives; null when the window does not exist.
  [[nodiscard]] virtual std::shared_ptr<void> native_toplevel(std::string_view label) const = 0;
  // --- app events (pairing) -------------------------------------------
  // Sends the app event `event` with `payload` to every page that listens;
  // a failure to deliver is dropped.
  virtual void emit(std::string_view event, const nlohmann::json& payload) const = 0;
  // --- clipboard and opener ---------------------------------------------
  // Puts `text` on the clipboard (done on the main thread; waits for it).
  [[nodiscard]] virtual zavo_core::Result<void> write_clipboard(const std::string& text) const = 0;
  // Opens a file or folder with its default handler; a missing path fails
  // before anything is launched. Blocks until the launch has started.
  [[nodiscard]] virtual zavo_core::Result<void> open_path(const std::string& path) const = 0;
  // Opens a URL with its scheme's default handler; only http, https, mailto
  // and tel are handed on, anything else fails with
  // "refusing to open '<scheme>' URL".
  [[nodiscard]] virtual zavo_core::Result<void> open_url(const std::string& url) const = 0;
  // Shows the file selected in the file manager (else opens its folder).
  // May wait a few seconds for the file manager.
  [[nodiscard]] virtual zavo_core::Result<void> reveal_item(const std::string& path) const = 0;
};

// The parts of the desktop that live in folders built after this one; empty
// ones do nothing (open_signin_window then fails with "sign-in window not
// available").
struct DesktopHooks {
  std::function<void(const shell::AppHandle&)> refresh_tray;
  std::function<void(const shell::AppHandle&)> open_main_window;
  std::function<zavo_core::Result<void>(const shell::AppHandle&, bool clear_browsing_data)>
      open_signin_window;
};

// The program's desktop: the shell's windows through `app`, the rest through
// `hooks`. Cheap to make; one per command call.
class ShellDesktop final : public Desktop {
 public:
  ShellDesktop(shell::AppHandle app, DesktopHooks hooks)
      : app_(std::move(app)), hooks_(std::move(hooks)) {}

  void refresh_tray() const override;
  void open_main_window() const override;
  [[nodiscard]] zavo_core::Result<void> open_signin_window(bool clear_browsing_data) const override;
  [[nodiscard]] bool has_window(std::string_view label) const override;
  [[nodiscard]] zavo_core::Result<void> clear_browsing_data(std::string_view label) const override;
  [[nodiscard]] zavo_core::Result<void> request_close(std::string_view label) const override;
  [[nodiscard]] zavo_core::Result<void> navigate_main(const std::string& url) const override;
  [[nodiscard]] zavo_core::Result<void> set_main_badge(
      std::optional<std::int64_t> count) const override;
  [[nodiscard]] std::optional<std::string> show_notification(
      const std::string& title, const std::string& body) const override;
  [[nodiscard]] shell::OpenDialogResult show_open_dialog(
      const shell::OpenDialogRequest& request) const override;
  [[nodiscard]] std::shared_ptr<void> native_toplevel(std::string_view label) const override;
  void emit(std::string_view event, const nlohmann::json& payload) const override;
  [[nodiscard]] zavo_core::Result<void> write_clipboard(const std::string& text) const override;
  [[nodiscard]] zavo_core::Result<void> open_path(const std::string& path) const override;
  [[nodiscard]] zavo_core::Result<void> open_url(const std::string& url) const override;
  [[nodiscard]] zavo_core::Result<void> reveal_item(const std::string& path) const override;

  [[nodiscard]] const shell::AppHandle& app() const { return app_; }

 private:
  shell::AppHandle app_;
  DesktopHooks hooks_;
};

}  // namespace QuiloRuzorur::commands
