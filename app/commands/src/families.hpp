// The handler families of this folder: each plugs its commands into the
// registry. settings_commands() calls every one of them.
#pragma once

#include "quilo_ruzorur/commands/table.hpp"

namespace QuiloRuzorur::commands::detail {

// Add one declaration per family here, and its call in settings_commands().
void plug_status_commands(CommandRegistry& registry);   // status.cpp
void plug_account_commands(CommandRegistry& registry);  // accounts.cpp

// pair_device, set_subscriptions.
void plug_pairing_commands(CommandRegistry& registry);
// Mappings, the remote folder list, conflicts and folder decisions.
void plug_folder_commands(CommandRegistry& registry);

}  // namespace QuiloRuzorur::commands::detail
