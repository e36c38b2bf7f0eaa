// Folder mirror decisions: the size gate that holds back the downloads of a
// large remote folder the engine has never seen, and the user's answers
// "sync" and "exclude".
#include "worker.hpp"

#include <algorithm>
#include <limits>

#include "item_pages.hpp"
#include "log.hpp"

namespace zavo_sync::engine {

using zavo_core::Result;
using zavo_sync::detail::PageWalk;

namespace {

constexpr std::int64_t kDefaultMirrorThreshold = 524'288'000;

std::int64_t saturating_add(std::int64_t total, std::int64_t size) {
  const std::int64_t add = std::max<std::int64_t>(size, 0);
  if (total > std::numeric_limits<std::int64_t>::max() - add) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return total + add;
}

}  // namespace

bool EngineWorker::folder_cleared_for_mirror(std::string_view folder_ulid) {
  if (const auto decision = store_.get_folder_decision(folder_ulid); !decision) {
    return true;
  } else if (*decision) {
    return **decision == "sync";
  }
  if (const auto known = store_.get_folder(folder_ulid); known && *known) return true;

  const std::int64_t threshold =
      settings().mirror_threshold_bytes.value_or(kDefaultMirrorThreshold);
  if (threshold <= 0) return true;

  std::string name(folder_ulid);
  if (const auto row = store_.get_folder(folder_ulid); row && *row) name = (*row)->name;

  std::int64_t total = 0;
  // A failed listing ends the sizing with what was counted so far.
  (void)zavo_sync::detail::for_each_item_page(
      api_, folder_ulid, "size folder", loop_stop(),
      [&](const std::vector<zavo_api::records::Item>& items) -> Result<PageWalk> {
        for (const auto& item : items) total = saturating_add(total, item.size_bytes);
        return total > threshold ? PageWalk::Stop : PageWalk::Continue;
      });
  if (total <= threshold) return true;

  zavo_sync::detail::engine_log()->warn(
      "new remote folder exceeds the mirror threshold — waiting for a decision folder={} bytes={}",
      folder_ulid, total);
  // An existing row stays as it is; a failed insert only means the folder
  // is sized again on its next change.
  (void)store_.insert_folder_decision(folder_ulid, name, total, "pending");
  refresh_folder_decision_count();
  return false;
}

Result<void> Engine::approve_folder(std::string_view folder_ulid) const {
  ZAVO_TRY_VOID(store_.set_folder_decision(folder_ulid, "sync"));
  ZAVO_TRY_VOID(zavo_sync::detail::for_each_item_page(
      api_, folder_ulid, "list items", {},
      [&](const std::vector<zavo_api::records::Item>& items) -> Result<PageWalk> {
        for (const auto& item : items) {
          ZAVO_TRY_VOID(enqueue(JobKind::Download{item.ulid}).map([](std::int64_t) {}));
        }
        return PageWalk::Continue;
      }));
  refresh_folder_decision_count();
  sync_now();
  return {};
}

Result<void> Engine::exclude_folder(std::string_view folder_ulid) const {
  ZAVO_TRY_VOID(store_.set_folder_decision(folder_ulid, "exclude"));
  refresh_folder_decision_count();
  return {};
}

}  // namespace zavo_sync::engine
