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

#include <functional>
#include <string>
#include <string_view>

#include "quilo_shell/app.hpp"
#include "zavo_core/result.hpp"

namespace QuiloRuzorur::commands {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // --- tray -------------------------------------------------------------
  // Recomputes the tray's icon, tooltip and menu from the active engine's
  // status. May wait for the status lock; never fails towards the caller.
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

  [[nodiscard]] const shell::AppHandle& app() const { return app_; }

 private:
  shell::AppHandle app_;
  DesktopHooks hooks_;
};

}  // namespace QuiloRuzorur::commands
