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
void plug_mapping_commands(CommandRegistry& registry);

// diagnostics_text, copy_diagnostics, create_debug_archive
void plug_diagnostics_commands(CommandRegistry& registry);
// set_sync_root, open_sync_folder, open_external, open_web_app,
// fileprovider_status, fileprovider_register, fileprovider_remove
void plug_sync_folder_commands(CommandRegistry& registry);

}  // namespace QuiloRuzorur::commands::detail
