// What change polling does with one change of the server's feed, and which
// stored items the eviction pass of a full resync may remove. Pure rules;
// the engine carries them out (queueing jobs, refreshing rows, deleting).
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zavo_core/result.hpp"
#include "zavo_state/store.hpp"

namespace zavo_sync::engine {

enum class ChangeAction {
  RefreshFolder,  // queue a folder refresh (the folder may be absent)
  ItemContent,    // refresh the item's row, or queue a download when mirroring
  Move,           // queue a move of the local file
  Delete,         // queue a delete of the local file
  Nothing,        // a handled type that names no item: skipped quietly
  Unknown,        // a type this client does not know: skipped with a debug note
};

// The action for a change of `type` (compared exactly, letter case
// included); `has_item` tells whether the change names an item.
[[nodiscard]] ChangeAction action_for_change(std::string_view type, bool has_item);

// Stored items are checked against the server in batches of this many.
inline constexpr std::size_t kEvictionBatchSize = 100;

// The rows the eviction pass sends: those whose ULID is exactly 26 bytes
// long, in the order given. Other rows are never checked and never removed.
[[nodiscard]] std::vector<zavo_state::store::ItemRecord> eviction_candidates(
    const std::vector<zavo_state::store::ItemRecord>& rows);

// The candidates the server did not return, in order, or the failure
// "refusing to evict S/T items — batch response looks incomplete" when 11 or
// more would go and they are more than half of all `total_rows`.
[[nodiscard]] zavo_core::Result<std::vector<zavo_state::store::ItemRecord>> stale_items(
    const std::vector<zavo_state::store::ItemRecord>& candidates,
    const std::set<std::string>& returned, std::size_t total_rows);

}  // namespace zavo_sync::engine
