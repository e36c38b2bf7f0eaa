// The two web windows of the client and the handlers of window and run
// events: the sign-in window `login`, the main window `main` with its sign-in
// handoff, hiding instead of closing, and the reopen event with its version
// check.
//
//   open_main_window(app);                  // returns at once; a task opens it
//   ZAVO_TRY_VOID(open_signin_window(app, /*clear_browsing_data=*/false));
//
// The window operations may be called from any thread; the shell carries them
// out on the main thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "quilo_ruzorur/startup.hpp"
#include "quilo_shell/app.hpp"
#include "quilo_shell/window.hpp"
#include "zavo_core/result.hpp"

namespace QuiloRuzorur {

// The sign-in window's own website data store: "zavologin", six 0x00, 0x01.
inline constexpr shell::DataStoreId kSigninDataStore = {'z', 'a', 'v', 'o', 'l', 'o', 'g', 'i',
                                                        'n', 0,   0,   0,   0,   0,   0,   1};

// The sign-in address: ZAVO_WEB_URL (trimmed; "/signin" when it has no path)
// or the service's own sign-in page. Fails with the URL parser's error when
// ZAVO_WEB_URL is set to something that is no absolute URL.
[[nodiscard]] zavo_core::Result<std::string> signin_address();

// Opens the sign-in window, or sends the open one back to the sign-in page
// and brings it to the front; with `clear_browsing_data` its website data is
// cleared first. Errors: "app context missing", the URL parser's, the shell's.
[[nodiscard]] zavo_core::Result<void> open_signin_window(const shell::AppHandle& app,
                                                         bool clear_browsing_data);

// Starts open_main_window_task and returns; does nothing when the context is
// not managed. Any thread.
void open_main_window(const shell::AppHandle& app);
// Works out the address, tries the one-time sign-in handoff (bounded), opens
// or reuses `main`, then closes `login`. Logs its own failures.
void open_main_window_task(shell::AppHandle app, ContextHandle context);

// How long the sign-in handoff may take before the plain address is used:
// 5 s unless a test sets a shorter bound.
void set_handoff_bound(std::chrono::nanoseconds bound);

// Window events: a close request of `main` or `settings` hides the window.
void hide_on_close(const shell::Window& window, shell::WindowEvent& event);
// Run events: a reopen with no visible window shows `main` and runs the
// version check, or opens `main` when it does not exist.
void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event);

namespace webwindow {
// Reloads the page when its "app-version" meta differs from the version that
// "/app-version" of its own origin reports (never for "dev" or no meta), or
// when the page set window.__quiloUpdatePending.
extern const std::string_view kVersionCheckScript;
// Runs kVersionCheckScript in the window; logs when it cannot be handed over.
void run_version_check(const shell::Window& main_window);
}  // namespace webwindow

}  // namespace QuiloRuzorur
