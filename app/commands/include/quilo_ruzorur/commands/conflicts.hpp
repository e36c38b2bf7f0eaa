// The active account's open conflicts and the new remote folders that wait
// for the user's decision, as the settings window's commands use them.
//
//   ZAVO_TRY(open, list_conflicts(context));              // [] with no account
//   ZAVO_TRY_VOID(decide_folder(context, ulid, "sync"));  // queues the downloads
//
// Each function copies the handle it needs out of its slot and works with
// the copy, so work that started for one account ends there even when the
// active account changes meanwhile. They block (database, network): call
// them from a task with no lock of the AppContext held. Nothing is logged.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "quilo_ruzorur/context.hpp"
#include "zavo_core/result.hpp"

namespace QuiloRuzorur::commands {

// The open conflicts, newest id first, as an array of records (keys in
// field order); an empty array without an active store. Error: the store's.
[[nodiscard]] zavo_core::Result<nlohmann::ordered_json> list_conflicts(
    context::AppContext& context);

// Marks the conflict dismissed (an unknown or dismissed id is no error), then
// recounts the engine's open conflicts. Without an active store nothing is
// dismissed; without an active engine nothing is recounted. Error: the
// store's, in which case nothing is recounted.
[[nodiscard]] zavo_core::Result<void> dismiss_conflict(context::AppContext& context,
                                                       std::int64_t id);

// The folders waiting for a decision, newest first; an empty array without
// an active store. Error: the store's.
[[nodiscard]] zavo_core::Result<nlohmann::ordered_json> list_folder_decisions(
    context::AppContext& context);

// Stores the user's decision on a held-back folder through the active
// engine: "sync" queues a download of every item of the folder and asks for a
// sync, "exclude" only stores it. Errors: "Kein aktives Konto" without an
// active engine (whatever the decision); "Unbekannte Entscheidung: <text>" for
// any decision but exactly "sync" or "exclude"; "list items" when a page of
// the folder's items cannot be read (what was queued stays); the store's.
[[nodiscard]] zavo_core::Result<void> decide_folder(context::AppContext& context,
                                                    std::string_view folder_ulid,
                                                    std::string_view decision);

}  // namespace QuiloRuzorur::commands
