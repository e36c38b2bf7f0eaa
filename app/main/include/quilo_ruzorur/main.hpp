// The main body of the desktop client: logging, the settings, the application
// context, the window shell with its plugins, state, setup hook, dispatcher
// and window-event handler, the generated configuration (built on its 8 MiB
// helper thread), and the run loop.
//
// The process entry calls it once, on the main thread, after it has ignored
// SIGPIPE and taken the single-instance lock. Fatal errors are written to
// standard error and give exit status 101.
#pragma once

#include "quilo_ruzorur/single_instance.hpp"

namespace QuiloRuzorur {

inline constexpr int kFatalExit = 101;

// Runs the client; returns the exit status (0 after the tray's quit). The
// instance, when primary, starts serving wake-ups once the application exists.
[[nodiscard]] int main(SingleInstance& instance);

}  // namespace QuiloRuzorur
