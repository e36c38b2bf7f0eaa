// The handler families of this folder: each plugs its commands into the
// registry. settings_commands() calls every one of them.
#pragma once

#include "quilo_ruzorur/commands/table.hpp"

namespace QuiloRuzorur::commands::detail {

// Add one declaration per family here, and its call in settings_commands().

}  // namespace QuiloRuzorur::commands::detail
