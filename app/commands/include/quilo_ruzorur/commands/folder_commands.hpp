// The bodies of the settings window's sync-folder, file-provider and link
// commands.
//
//   auto done = open_sync_folder(context, desktop);
//   if (!done) reject(done.error());
//
// They take the settings lock only to copy or change the settings (and, in
// set_sync_root, across the save). The root lookup and the domain calls wait
// for the platform (up to 15 s and 30 s): call these on the blocking pool.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "quilo_ruzorur/commands/desktop.hpp"
#include "quilo_ruzorur/context.hpp"

namespace QuiloRuzorur::commands {

template <class T>
using CommandOutcome = tl::expected<T, std::string>;

// Stores `path` unchanged as the sync root (top level and active account),
// saves the settings under the lock, then writes sync-root.txt. A path holding
// a NUL byte is refused before anything changes.
[[nodiscard]] CommandOutcome<void> set_sync_root(context::AppContext& context,
                                                 std::string_view path);

// Opens the active account's file-provider root folder when the platform
// names one, else the sync root (created first when missing).
[[nodiscard]] CommandOutcome<void> open_sync_folder(context::AppContext& context,
                                                    const Desktop& desktop);

// Hands `url` to the opener when its scheme is http, https, mailto or tel;
// refuses anything else with "refusing to open '<scheme>' URL".
[[nodiscard]] CommandOutcome<void> open_external(std::string_view url, const Desktop& desktop);

// Starts opening the main window and answers at once.
void open_web_app(const Desktop& desktop);

// {"kind": "fileprovider", "registered": <the active account's domain is
// listed>, "supported": true}; never fails.
[[nodiscard]] nlohmann::ordered_json fileprovider_status(context::AppContext& context);

// Registers the active account's domain under its label; "registered: " + name.
[[nodiscard]] CommandOutcome<std::string> fileprovider_register(context::AppContext& context);

// Removes the active account's domain; "removed: " + account id, plus where
// the platform kept unsent edits when it kept any.
[[nodiscard]] CommandOutcome<std::string> fileprovider_remove(context::AppContext& context);

}  // namespace QuiloRuzorur::commands
