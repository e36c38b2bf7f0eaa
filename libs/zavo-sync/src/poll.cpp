// Change polling: one page of the server's change feed per call, each
// change turned into a queued job or a refreshed item row, written in one
// transaction with the cursor past the page. A cursor the server no longer keeps
// starts a full resync; a refused token pauses the engine.
#include "worker.hpp"

#include <map>
#include <set>
#include <vector>

#include "fetch_ahead.hpp"
#include "item_rows.hpp"
#include "log.hpp"
#include "zavo_sync/change_rules.hpp"

namespace zavo_sync::engine {

using zavo_core::Result;
using zavo_core::error::Error;

namespace {

constexpr std::string_view kSignInAgain =
    "Anmeldung abgelaufen — bitte erneut verbinden (Einstellungen → Abmelden, dann neu pairen).";

template <class V>
bool chain_holds(const zavo_core::ErrorChain& chain) {
  const auto* typed = chain.typed();
  return typed != nullptr && typed->is<V>();
}

// The ulids of the items a page of changes moves, whose records are
// requested while the page's rows are written.
std::vector<std::string> moved_items(const std::vector<zavo_api::records::ChangeEvent>& changes) {
  std::vector<std::string> ulids;
  for (const auto& change : changes) {
    if (action_for_change(change.type, change.item_ulid.has_value()) == ChangeAction::Move) {
      ulids.push_back(*change.item_ulid);
    }
  }
  return ulids;
}

// Adds the records that came for `ulids` to `into`; a failed request is made
// again by its job, which records its failure.
void take_records(zavo_sync::detail::ItemsAhead& ahead, const std::vector<std::string>& ulids,
                  std::map<std::string, zavo_api::records::Item, std::less<>>& into) {
  auto records = ahead.take();
  for (std::size_t i = 0; i < ulids.size(); ++i) {
    if (records[i]) into.insert_or_assign(ulids[i], std::move(*records[i]));
  }
}

}  // namespace

Result<void> EngineWorker::poll_changes() {
  const auto log = zavo_sync::detail::engine_log();
  // Changes applied before the reconcile has placed the folders would land
  // in the sync root (folders without a local path), so an unfinished
  // reconcile is finished first; the feed is read by the next poll.
  if (shared_->reconcile_owed) {
    log->info("repeating the unfinished reconcile");
    return initial_reconcile();
  }
  // A mapping changed since the folders were placed: they move first, so
  // the feed's changes land where the new mappings say.
  ZAVO_TRY_VOID(follow_mapping_change());
  // A cursor that cannot be read fails the poll rather than reading the feed
  // from its start.
  ZAVO_TRY(since, store_.get_cursor());
  auto page = api_.changes(since, loop_stop());
  if (!page) {
    if (chain_holds<Error::CursorGone>(page.error())) {
      log->warn("cursor gone, full resync");
      return resync_after_cursor_gone();
    }
    if (chain_holds<Error::Unauthorized>(page.error())) {
      log->warn("auth invalid — pausing engine and surfacing alert");
      status_.update([](SyncStatus& record) {
        record.paused = true;
        record.auth_ok = false;
        record.last_error = std::string(kSignInAgain);
      });
      return {};
    }
    return zavo_core::fail(std::move(page).error());
  }
  status_.update([](SyncStatus& record) { record.auth_ok = true; });

  // Requests first: the page's transaction holds none.
  FetchedItems fetched;
  ZAVO_TRY_VOID(fetch_for_events(page->data, fetched));

  // The records the page's moves need are on their way while its rows are
  // written: the drain after this poll then waits for none of them.
  // Ending it before its answers are taken (a poll that failed) stops its
  // requests, as a shutdown does.
  moved_ahead_.clear();
  const std::vector<std::string> moved_ulids = moved_items(page->data);
  zavo_sync::detail::ItemsAhead moved(request_workers(), api_, moved_ulids, loop_stop(),
                                      zavo_sync::detail::ItemsAhead::Caller::WorksElsewhere);

  // The cursor only moves forward: a page naming a lower one would have the
  // next poll read (and apply) changes again that are done already.
  const bool advances = !page->data.empty() && page->next_cursor > since;
  if (!page->data.empty()) {
    // The page's rows, the jobs it queues and the cursor past it are
    // committed together: a crash half-way loses the whole page, which the
    // next poll reads again, and never moves the cursor past a change whose
    // rows were not written.
    ZAVO_TRY(transaction, store_.transaction());
    for (const auto& change : page->data) ZAVO_TRY_VOID(apply_event(change, fetched));
    if (advances) ZAVO_TRY_VOID(store_.set_cursor(page->next_cursor));
    ZAVO_TRY_VOID(transaction.commit());
  }
  take_records(moved, moved_ulids, moved_ahead_);

  const std::int64_t items = store_.count_items().value_or(0);
  const auto now = clock().now();
  status_.update([&](SyncStatus& record) {
    record.last_poll_at = now;
    record.items_synced = items;
    if (advances) record.cursor = page->next_cursor;
  });
  return {};
}

Result<void> EngineWorker::handle_event(const zavo_api::records::ChangeEvent& change) {
  FetchedItems fetched;
  ZAVO_TRY_VOID(fetch_for_events({&change, 1}, fetched));
  return apply_event(change, fetched);
}

Result<void> EngineWorker::fetch_for_events(std::span<const zavo_api::records::ChangeEvent> changes,
                                            FetchedItems& fetched) {
  std::vector<std::string> wanted;
  std::set<std::string, std::less<>> asked;
  for (const auto& change : changes) {
    if (action_for_change(change.type, change.item_ulid.has_value()) != ChangeAction::ItemContent) {
      continue;
    }
    const std::string& item_ulid = *change.item_ulid;
    if (asked.contains(item_ulid)) continue;
    // A mirrored item is downloaded, which brings its row with it.
    if (settings().mirror_contents &&
        (!change.folder_ulid || folder_cleared_for_mirror(*change.folder_ulid))) {
      continue;
    }
    asked.insert(item_ulid);
    wanted.push_back(item_ulid);
  }
  // Several at once: a page of changes can name a hundred items, and each
  // request waits mostly on the server.
  auto answers = zavo_sync::detail::get_items(request_workers(), api_, wanted, loop_stop());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    auto& item = answers[i];
    if (!item) {
      // An item created (or changed) and deleted again before this poll is
      // gone from the server; its deletion comes later in the feed and
      // removes the row. Failing here would hold the feed at this change
      // for good.
      if (!chain_holds<Error::NotFound>(item.error())) {
        return zavo_core::fail(std::move(item).error().context("get item"));
      }
      zavo_sync::detail::engine_log()->debug("changed item no longer on the server ulid={}",
                                             wanted[i]);
      fetched.emplace(wanted[i], std::nullopt);
      continue;
    }
    fetched.emplace(wanted[i], std::move(*item));
  }
  return {};
}

Result<void> EngineWorker::apply_event(const zavo_api::records::ChangeEvent& change,
                                       const FetchedItems& fetched) {
  switch (action_for_change(change.type, change.item_ulid.has_value())) {
    case ChangeAction::RefreshFolder:
      return enqueue(JobKind::RefreshFolder{change.folder_ulid}).map([](std::int64_t) {});
    case ChangeAction::Move:
      return enqueue(JobKind::ApplyMove{*change.item_ulid}).map([](std::int64_t) {});
    case ChangeAction::Delete:
      return enqueue(JobKind::ApplyDelete{*change.item_ulid}).map([](std::int64_t) {});
    case ChangeAction::Nothing:
      return {};
    case ChangeAction::Unknown:
      zavo_sync::detail::engine_log()->debug("event ignored kind={}", change.type);
      return {};
    case ChangeAction::ItemContent:
      break;
  }
  const std::string& item_ulid = *change.item_ulid;
  const auto found = fetched.find(item_ulid);
  if (found == fetched.end()) {
    return enqueue(JobKind::Download{item_ulid}).map([](std::int64_t) {});
  }
  if (!found->second) return {};  // gone from the server
  return refresh_item(*found->second);
}

Result<void> EngineWorker::refresh_item(const zavo_api::records::Item& item) {
  ZAVO_TRY(stored, store_.get_item(item.ulid));
  return zavo_sync::detail::write_item_row(
      store_,
      zavo_sync::detail::item_row(item, stored ? stored->local_path : std::string(),
                                  stored ? stored->sha256 : std::nullopt, clock().now()),
      stored);
}

Result<std::size_t> EngineWorker::evict_stale_items_via_batch() {
  const auto log = zavo_sync::detail::engine_log();
  ZAVO_TRY(rows, store_.list_items());
  const auto candidates = eviction_candidates(rows);

  std::set<std::string> returned;
  for (std::size_t start = 0; start < candidates.size(); start += kEvictionBatchSize) {
    const std::size_t end = std::min(candidates.size(), start + kEvictionBatchSize);
    std::vector<std::string> ids;
    ids.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) ids.push_back(candidates[i].ulid);
    auto batch = api_.items_batch(ids, loop_stop());
    if (!batch) {
      if (chain_holds<Error::NotFound>(batch.error())) {
        log->debug("items/batch not available on this server, skipping eviction pass");
        return std::size_t{0};
      }
      return zavo_core::fail(std::move(batch).error().context("batch revalidation"));
    }
    for (const auto& item : *batch) returned.insert(item.ulid);
  }

  ZAVO_TRY(stale, stale_items(candidates, returned, rows.size()));
  std::size_t removed = 0;
  for (const auto& row : stale) {
    log->info("evicting item dropped from batch response ulid={} path={}", row.ulid,
              row.local_path);
    ZAVO_TRY_VOID(apply_delete(row.ulid));
    ++removed;
  }
  return removed;
}

Result<void> EngineWorker::resync_after_cursor_gone() {
  ZAVO_TRY_VOID(store_.set_cursor(0));
  if (auto evicted = evict_stale_items_via_batch(); !evicted) {
    zavo_sync::detail::engine_log()->warn("batch revalidation skipped error={}",
                                          evicted.error().full_text());
  }
  return initial_reconcile();
}

}  // namespace zavo_sync::engine
