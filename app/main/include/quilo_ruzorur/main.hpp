// The main body of the desktop client: logging, the settings, the application
// context, the window shell with its plugins, state, setup hook, dispatcher
// and window-event handler, the generated configuration (built on its 8 MiB
// helper thread), and the run loop.
//
// The process entry calls it once, on the main thread, after it has ignored
// SIGPIPE and taken the single-instance lock. Fatal errors are written to
// standard error and give exit status 101.
#pragma once

#include <pthread.h>

#include "quilo_app_config/generated_context.hpp"
#include "quilo_ruzorur/single_instance.hpp"

namespace QuiloRuzorur {

inline constexpr int kFatalExit = 101;

// Runs the client; returns the exit status (0 after the tray's quit). The
// instance, when primary, starts serving wake-ups once the application exists.
// A fatal error returns 101 after its line on standard error, so the log
// writer still writes out what is queued. `create_thread` starts the helper
// thread of the generated configuration (tests make it fail).
[[nodiscard]] int main(SingleInstance& instance, ThreadCreate create_thread = pthread_create);

}  // namespace QuiloRuzorur
