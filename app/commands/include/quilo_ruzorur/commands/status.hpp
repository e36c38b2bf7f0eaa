// The commands the settings window polls every 3 s, and the pause and resume
// of the active account's engine:
//
//   get_status(context)              the active engine's SyncStatus (record order)
//   get_settings(context, keychain)  the SettingsView (record order)
//   get_activity_log(context)        the 100 newest jobs, newest first
//   pause_sync(context, desktop)     pause the active engine, then refresh the tray
//
// Every body copies what it needs out of the context, one lock at a time,
// and works on the copies with no lock held. They work on the active account
// only, save nothing and log nothing. get_settings waits for the file-provider
// root lookup (up to 15 s): its handler runs on the blocking pool.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <tl/expected.hpp>

#include "quilo_ruzorur/commands/desktop.hpp"
#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/token_store.hpp"

namespace QuiloRuzorur::commands {

// The active engine's status; with no active engine the default record
// (every flag false, every count 0, nothing set).
[[nodiscard]] nlohmann::ordered_json get_status(context::AppContext& context);

// `api_base_url`, `sync_root`, `poll_interval_secs` (the top-level fields),
// `paired` (a token reads for the active account; an error counts as none),
// `files_path` (the active account's file-provider root, else the sync root)
// and `files_path_is_managed` (whether it is that root). Paths as text with
// U+FFFD for bytes that are not UTF-8. Never fails.
[[nodiscard]] nlohmann::ordered_json get_settings(context::AppContext& context,
                                                  const settings::Keychain& keychain);

// The active store's 100 newest jobs as objects with the sorted keys
// `attempts`, `id`, `kind`, `last_error`, `state`; [] without an active
// store. A failed query is its error text.
[[nodiscard]] tl::expected<nlohmann::ordered_json, std::string> get_activity_log(
    context::AppContext& context);

// Pauses (resumes) the active engine when there is one, without writing any
// setting, then refreshes the tray. The refresh waits for the main thread
// (never for the keychain), so these run on the blocking pool.
void pause_sync(context::AppContext& context, const Desktop& desktop);
void resume_sync(context::AppContext& context, const Desktop& desktop);

}  // namespace QuiloRuzorur::commands
