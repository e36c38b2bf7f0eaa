/*
 * Decides what a reported change leads to and which stored items count as stale. A change's type
 * text selects the action. For eviction, eviction_candidates first narrows the rows, then
 * stale_items keeps those missing from the returned set, or fails when too many are missing.
 */
#include "zavo_sync/change_rules.hpp"

#include <algorithm>

namespace zavo_sync::engine {

using zavo_core::error::Error;
using zavo_state::store::ItemRecord;

namespace {

constexpr std::size_t kUlidLength = 26;
constexpr std::size_t kRefuseFrom = 11;

bool is_one_of(std::string_view type, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), type) != names.end();
}

}  // namespace

ChangeAction action_for_change(std::string_view type, bool has_item) {
  // Folder types are settled before `has_item` is looked at, so they refresh the folder even
  // without an item.
  if (is_one_of(type, {"folder_created", "folder_renamed", "folder_deleted", "folder_moved"})) {
    return ChangeAction::RefreshFolder;
  }
  ChangeAction item_action = ChangeAction::Unknown;
  if (is_one_of(type, {"item_created", "item_updated"})) {
    item_action = ChangeAction::ItemContent;
  } else if (is_one_of(type, {"item_renamed", "item_moved"})) {
    item_action = ChangeAction::Move;
  } else if (type == "item_deleted") {
    item_action = ChangeAction::Delete;
  } else {
    return ChangeAction::Unknown;
  }
  // Only a recognised item type gets here; without an item it becomes Nothing, whereas an
  // unrecognised type is Unknown either way.
  return has_item ? item_action : ChangeAction::Nothing;
}

std::vector<ItemRecord> eviction_candidates(const std::vector<ItemRecord>& rows) {
  std::vector<ItemRecord> out;
  std::copy_if(rows.begin(), rows.end(), std::back_inserter(out),
               [](const ItemRecord& row) { return row.ulid.size() == kUlidLength; });
  return out;
}

zavo_core::Result<std::vector<ItemRecord>> stale_items(const std::vector<ItemRecord>& candidates,
                                                       const std::set<std::string>& returned,
                                                       std::size_t total_rows) {
  std::vector<ItemRecord> stale;
  std::copy_if(candidates.begin(), candidates.end(), std::back_inserter(stale),
               [&](const ItemRecord& row) { return !returned.contains(row.ulid); });
  // Both conditions must hold: 11 stale of 21 rows is refused (22 > 21), 11 of 22 passes, and so
  // does 10 of 10. The share is taken of `total_rows`, not of the candidates.
  if (stale.size() >= kRefuseFrom && stale.size() * 2 > total_rows) {
    return zavo_core::fail(Error::other("refusing to evict " + std::to_string(stale.size()) + "/" +
                                        std::to_string(total_rows) +
                                        " items — batch response looks incomplete"));
  }
  return stale;
}

}  // namespace zavo_sync::engine
