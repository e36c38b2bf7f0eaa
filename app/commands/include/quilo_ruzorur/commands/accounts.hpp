// The account commands: the list, the switch of the active account, the
// pause of one account, the sign-in window for a further account, removal,
// logout and factory reset.
//
//   list_accounts(context, keychain)              AccountInfo records, settings order
//   switch_active_account(context, "work")        also the tray's account switch
//   set_account_paused(context, "work", true)     engine first, then the saved flag
//   remove_account(context, desktop, keychain, "work")
//
// Ids are compared byte for byte (no case folding, no trimming). An id that
// names no account of the settings is "unbekanntes Konto". Every body takes
// one context lock at a time and holds it only to copy or change a value; the
// settings lock alone is held across Settings::save.
//
// Removal, logout and factory reset shut the engines down and wait for their
// run loops to end (at most kRunLoopEndBound each, a WARN when one does not)
// before tokens, databases or the data folder go, so no engine writes into a
// database that is being deleted.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "quilo_ruzorur/commands/desktop.hpp"
#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/token_store.hpp"
#include "zavo_core/result.hpp"

namespace QuiloRuzorur::commands {

// Success, or the text the caller answers with.
using TextResult = tl::expected<void, std::string>;

inline constexpr std::string_view kUnknownAccount = "unbekanntes Konto";
// How long removal, logout and reset wait for an engine's run loop to end.
inline constexpr std::chrono::seconds kRunLoopEndBound{5};

// One AccountInfo per account of the settings, in their order: `id`,
// `label`, `api_base_url`, `sync_root` (the account's own, as text), `active`,
// `paired` (a token reads), `running` (a runtime is open), `paused` (the
// stored flag). Token lookups run with no lock held.
[[nodiscard]] nlohmann::ordered_json list_accounts(context::AppContext& context,
                                                   const settings::Keychain& keychain);

// Makes `id` the active account: the settings name it and mirror its fields,
// settings.json is saved, the active slots take its runtime's handles (none
// running: engine and store empty, a token-less client for its base URL), and
// sync-root.txt names its sync root. A failed save restores the previous
// active account and top-level fields and answers the save's text; the slots
// and sync-root.txt are then untouched. Never waits. Callable from any thread
// but the main thread (it writes a file).
[[nodiscard]] TextResult switch_active_account(context::AppContext& context, std::string_view id);

// Pauses (`paused`) or resumes the account's running engine, if any, then
// stores the account's own `paused` flag and saves; the top-level flag is
// never written. An unknown id is refused after the engine step; a failed
// save keeps the flag in memory and answers the save's text.
[[nodiscard]] TextResult set_account_paused(context::AppContext& context, std::string_view id,
                                            bool paused);

// The commands over these: switch_account answers as switch_active_account;
// pause_account and resume_account refresh the tray after a success only.
[[nodiscard]] TextResult switch_account(context::AppContext& context, std::string_view id);
[[nodiscard]] TextResult pause_account(context::AppContext& context, const Desktop& desktop,
                                       std::string_view id);
[[nodiscard]] TextResult resume_account(context::AppContext& context, const Desktop& desktop,
                                        std::string_view id);

// Opens the sign-in window with its browsing data cleared.
[[nodiscard]] zavo_core::Result<void> add_account_login(const Desktop& desktop);

// Takes the account out of the client: its engine stopped (bounded wait), its
// token deleted, its data purged, its settings entries removed (a removed
// active account is replaced by the first entry left) and the settings saved;
// then the active slots follow the new active account (none running: all
// three emptied), and when a window `main` exists its browsing data is
// cleared and it shows the web app (a paired account remains) or hides in
// favour of a cleared sign-in window. A failed save is answered with its text
// after the slot step; the window steps are then skipped. An id that is not a
// valid account id never becomes a path: token store and purge refuse it.
[[nodiscard]] TextResult remove_account(context::AppContext& context, const Desktop& desktop,
                                        const settings::Keychain& keychain, std::string_view id);

// Signs the active account (none: "primary") out: engine stopped (bounded
// wait), token deleted, data purged, the three active slots emptied. The
// account stays in the settings, which are not saved.
void logout(context::AppContext& context, const settings::Keychain& keychain);

// Signs every account out and starts afresh: every engine stopped (bounded
// wait), the active slots emptied, every account's token deleted and data
// purged, the in-memory settings reset to those of a start without a
// settings file, and the application data folder removed (what cannot be
// removed stays, silently).
void factory_reset(context::AppContext& context, const settings::Keychain& keychain);

}  // namespace QuiloRuzorur::commands
