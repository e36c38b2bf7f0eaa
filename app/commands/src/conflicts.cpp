/*
 * Lists open sync conflicts and pending folder decisions as JSON arrays and passes the user's
 * answers back. Listing and dismissing go through the active account's store, while folder
 * decisions need its running engine. Without a store the lists come back empty instead of failing,
 * but deciding on a folder without an engine is an error.
 */
#include "quilo_ruzorur/commands/conflicts.hpp"

#include <string>

namespace QuiloRuzorur::commands {

namespace {

using zavo_core::Result;
using zavo_core::error::Error;

// Starts from an explicit array, so an empty vector becomes [] and not null.
template <class Record>
nlohmann::ordered_json records_json(const std::vector<Record>& records) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& record : records) array.push_back(record);
  return array;
}

}  // namespace

Result<nlohmann::ordered_json> list_conflicts(context::AppContext& context) {
  const auto store = context.active_store.get();
  if (!store) return nlohmann::ordered_json::array();
  ZAVO_TRY(conflicts, store->list_open_conflicts());
  return records_json(conflicts);
}

Result<void> dismiss_conflict(context::AppContext& context, std::int64_t id) {
  if (const auto store = context.active_store.get()) {
    ZAVO_TRY_VOID(store->dismiss_conflict(id));
  }
  // Runs after the store has dropped the conflict, so the engine counts what is left; a failed
  // dismissal returns earlier and leaves the count alone.
  if (const auto engine = context.active_engine.get()) engine->refresh_conflict_count();
  return {};
}

Result<nlohmann::ordered_json> list_folder_decisions(context::AppContext& context) {
  const auto store = context.active_store.get();
  if (!store) return nlohmann::ordered_json::array();
  ZAVO_TRY(decisions, store->list_pending_folder_decisions());
  return records_json(decisions);
}

Result<void> decide_folder(context::AppContext& context, std::string_view folder_ulid,
                           std::string_view decision) {
  // The engine is looked up first, so without one even an unknown decision is answered with the
  // missing account.
  const auto engine = context.active_engine.get();
  if (!engine) return zavo_core::fail(Error::other("Kein aktives Konto"));
  if (decision == "sync") return engine->approve_folder(folder_ulid);
  if (decision == "exclude") return engine->exclude_folder(folder_ulid);
  return zavo_core::fail(Error::other("Unbekannte Entscheidung: " + std::string(decision)));
}

}  // namespace QuiloRuzorur::commands
