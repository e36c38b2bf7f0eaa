// Opening an account and the background work around its local data: the
// account's store, API client and engine with its run loop; the removal of
// its data; the registration of its file-provider domain; and the watcher
// that signals the domain when the database changed.
//
//   ZAVO_TRY(runtime, open_account(context, account, token));
//   context.activate(runtime);                   // when it is the active one
//   spawn_domain_register(account.id, account.label);
//   start_watcher(account.id);
//   ...
//   if (!runtime.shut_down(std::chrono::seconds(10))) { ... }  // before a purge
//   purge_account_data(account.id);
//
// Account ids become file names, so every function here checks the id first
// (zavo_core::is_valid_account_id); a bad id never becomes a path.
#pragma once

#include <string>

#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/settings.hpp"
#include "zavo_core/result.hpp"

namespace QuiloRuzorur::context {

// The engine's record of a mapping: every field but the display path, which
// is for the settings UI only. Disabled mappings are handed over too; the
// engine skips them itself.
[[nodiscard]] zavo_sync::engine::EngineMapping engine_mapping(
    const QuiloRuzorur::settings::SyncMapping& mapping);

// Opens `account` with `token`: its store (created with its schema when
// missing), its API client, and its engine, whose run loop starts on a thread
// of its own (content mirroring off, every mapping handed over); a paused
// account's engine is paused before this returns. On success the runtime is
// registered in `context.accounts`, replacing an entry of the same id; the
// replaced engine is not stopped (its run loop runs on until it is shut down).
// On failure nothing is registered and no engine runs; a failure after the
// store was opened leaves the database file behind. Logs nothing. The store
// and the engine take their time from the runtime's clock. Blocks while the
// database opens; the run loop's reconcile goes on after it returns.
[[nodiscard]] zavo_core::Result<AccountRuntime> open_account(
    AppContext& context, const QuiloRuzorur::settings::AccountSettings& account,
    const std::string& token);

// Removes the account's local traces: starts the removal of its file-provider
// domain among the runtime's in-order blocking work (not awaited), then deletes its database, its
// "-wal" and its "-shm" file, in that order, before returning. A file that
// cannot be deleted is logged and the others are still tried. Touches neither
// token nor settings, and does not wait for users of the database: shut the
// account's engine down first. Callable from any thread.
void purge_account_data(std::string account_id);

// Removes the account's domain, keeping unsent edits, and logs the outcome.
// Waits for the platform: run it on the blocking pool.
void remove_domain_task(const std::string& account_id);

// Starts register_domain_task among the runtime's in-order blocking work (after
// the domain calls asked for before it) and returns at once.
void spawn_domain_register(std::string account_id, std::string label);

// Registers the account's domain with `label` as its display name and logs
// the outcome. Waits for the platform: run it on the blocking pool.
void register_domain_task(const std::string& account_id, const std::string& label);

// Starts the account's database-change watcher unless it has one already.
// Every 5 s (on the runtime's clock, counted from the end of the previous
// check) the watcher takes the later modification time of the database and
// its "-wal" file; when that moved forward since the last check, it signals
// the account's domain on the blocking pool. The first time found is only
// recorded, and a failed signal is not repeated. Watchers run for the life of
// their runtime.
void start_watcher(const std::string& account_id);

}  // namespace QuiloRuzorur::context
