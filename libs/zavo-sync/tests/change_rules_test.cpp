/*
 * Checks the rules that turn a reported change into an action and decide which stored items may be
 * evicted. `action_for_change` maps a type string, plus whether the item is already stored, to a
 * `ChangeAction`. For eviction, `rows` builds the stored items and `first` picks the ulids that
 * count as returned; `stale_items` then yields the difference or an error.
 */
#include "zavo_sync/change_rules.hpp"

#include <gtest/gtest.h>

namespace zavo_sync::engine {
namespace {

using zavo_state::store::ItemRecord;

TEST(ChangeRules, ActionByTypeComparedExactly) {
  struct Case {
    std::string type;
    bool has_item;
    ChangeAction expected;
  };
  // Folder changes refresh with or without a stored item, while updates, moves and deletions of an
  // item that is not stored do nothing. Matching is case-sensitive, so `Item_Deleted` is unknown.
  const Case cases[] = {
      {"folder_created", false, ChangeAction::RefreshFolder},
      {"folder_renamed", true, ChangeAction::RefreshFolder},
      {"folder_deleted", false, ChangeAction::RefreshFolder},
      {"folder_moved", false, ChangeAction::RefreshFolder},
      {"item_created", true, ChangeAction::ItemContent},
      {"item_updated", true, ChangeAction::ItemContent},
      {"item_updated", false, ChangeAction::Nothing},
      {"item_renamed", true, ChangeAction::Move},
      {"item_moved", true, ChangeAction::Move},
      {"item_moved", false, ChangeAction::Nothing},
      {"item_deleted", true, ChangeAction::Delete},
      {"item_deleted", false, ChangeAction::Nothing},
      {"Item_Deleted", true, ChangeAction::Unknown},
      {"item_restored", true, ChangeAction::Unknown},
      {"", false, ChangeAction::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(action_for_change(c.type, c.has_item), c.expected) << c.type;
  }
}

std::vector<ItemRecord> rows(int count) {
  std::vector<ItemRecord> out;
  for (int i = 0; i < count; ++i) {
    auto ulid = std::to_string(i);
    // Pads to 26 characters, the only length that `eviction_candidates` accepts; 7 becomes 25
    // zeros and a 7.
    ulid.insert(0, 26 - ulid.size(), '0');
    ItemRecord row;
    row.ulid = ulid;
    row.local_path = "/r/" + std::to_string(i);
    out.push_back(row);
  }
  return out;
}

std::set<std::string> first(const std::vector<ItemRecord>& items, int count) {
  std::set<std::string> out;
  for (int i = 0; i < count; ++i) out.insert(items[static_cast<std::size_t>(i)].ulid);
  return out;
}

TEST(ChangeRules, EvictionRefusesWhenTheBatchLooksIncomplete) {
  struct Case {
    int stored;
    int returned;
    std::optional<int> removed;  // nothing: refused
  };
  // A large removal is refused once it exceeds half of the stored items: 30 - 14 = 16 is over 15,
  // and 11 of 21 is over 10.5, but 11 of 22 is exactly half and passes. A small set may vanish
  // entirely, as 8 of 8 shows.
  const Case cases[] = {{30, 14, std::nullopt}, {40, 25, 15},          {30, 20, 10}, {8, 0, 8},
                        {22, 11, 11},           {21, 10, std::nullopt}};
  for (const auto& c : cases) {
    const auto items = rows(c.stored);
    const auto stale = stale_items(items, first(items, c.returned), items.size());
    if (c.removed) {
      ASSERT_TRUE(stale) << c.stored << "/" << c.returned;
      EXPECT_EQ(static_cast<int>(stale->size()), *c.removed);
    } else {
      ASSERT_FALSE(stale) << c.stored << "/" << c.returned;
      EXPECT_EQ(stale.error().text(), "refusing to evict " + std::to_string(c.stored - c.returned) +
                                          "/" + std::to_string(c.stored) +
                                          " items — batch response looks incomplete");
    }
  }
}

TEST(ChangeRules, OnlyTwentySixByteUlidsAreCandidates) {
  auto items = rows(3);
  // One byte short and one byte long, to pin the length check from both sides.
  for (const std::size_t length : {25u, 27u}) {
    ItemRecord row;
    row.ulid = std::string(length, 'A');
    items.push_back(row);
  }
  const auto candidates = eviction_candidates(items);
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[2].ulid, items[2].ulid);
}

}  // namespace
}  // namespace zavo_sync::engine
