// The window tests' run with a watchdog, from the shell's test helpers.
#pragma once

#include "quilo_shell/testing/window_run.hpp"

namespace QuiloRuzorur::commands::testing {

using shell::testing::run_with_watchdog;

}  // namespace QuiloRuzorur::commands::testing
