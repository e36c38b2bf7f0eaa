/*
 * Holds local deletions back until they may go to the server. enqueue_delete queues them with a
 * time, and drain_ready_deletes hands out those that have waited long enough, unless the sync root
 * is unreachable or too large a share of the items would go. Either case raises an alert that
 * stops further releases until mark_started clears it. The methods are const because the queue,
 * the recent releases and the alert live in a state behind a pointer, guarded by its mutex.
 */
#include "zavo_sync/safety.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "log.hpp"

namespace zavo_sync::safety {

namespace {

using zavo_core::time::Clock;
using zavo_core::time::Timestamp;

// A stat() of a path holding a NUL byte would look at the text before it.
bool holds_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// Whether the path's status can be read, symbolic links followed.
bool exists_now(const std::filesystem::path& path) {
  if (path.empty() || holds_nul(path)) return false;
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && std::filesystem::exists(status);
}

// The cast drops fractions, so 59.9 seconds count as 59 and a wait ends only on a full second. If
// the clock was set back the result is negative, which reads as still waiting.
std::int64_t whole_seconds_between(Timestamp from, Timestamp to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// Rounds half away from zero, saturating instead of overflowing.
std::int64_t round_whole(double value) {
  // The comparison is negated so that NaN lands here too. The bound lies just under 2^63 (about
  // 9.223e18), which keeps llround within its range.
  if (!(value < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
  if (!(value > -9.2e18)) return std::numeric_limits<std::int64_t>::min();
  return std::llround(value);
}

}  // namespace

// Starts the grace period anew and lifts a raised alert. Queued deletions and the recent releases
// stay, so both still count afterwards.
void Safety::mark_started(const Clock& clock) const {
  std::lock_guard lock(state->mutex);
  state->state.started_at = clock.now();
  state->state.tripped_alert.reset();
}

void Safety::enqueue_delete(std::string_view item_ulid, std::string_view local_path,
                            const Clock& clock) const {
  std::lock_guard lock(state->mutex);
  auto& pending = state->state.pending_deletes;
  for (const auto& entry : pending) {
    // A repeated report keeps the first entry with its time, so it does not lengthen the hold.
    if (entry.item_ulid == item_ulid) return;
  }
  pending.push_back(PendingDelete{std::string(item_ulid), std::string(local_path), clock.now()});
}

// Expects the caller to hold the mutex. Before mark_started has run this counts as grace, so
// nothing is released.
bool Safety::in_initial_grace(const SafetyState& locked, const Clock& clock) const {
  if (!locked.started_at) return true;
  return whole_seconds_between(*locked.started_at, clock.now()) < initial_grace_secs;
}

bool Safety::sync_root_healthy(const std::filesystem::path& root) {
  if (root.empty() || holds_nul(root)) return false;
  std::error_code error;
  const auto status = std::filesystem::status(root, error);
  return !error && std::filesystem::is_directory(status);
}

std::string Safety::unreachable_root_text(const std::filesystem::path& root) {
  return "Sync-Ordner '" + root.string() +
         "' nicht erreichbar — Schutz aktiv: keine Löschungen werden propagiert";
}

std::string Safety::trip_text(std::uint64_t deletes, std::int64_t minutes, std::int64_t percent,
                              std::uint64_t total_items, std::int64_t limit_percent) {
  return "Schutz ausgelöst: " + std::to_string(deletes) + " Löschungen innerhalb " +
         std::to_string(minutes) + " Min würden " + std::to_string(percent) + " % der " +
         std::to_string(total_items) + " synchronisierten Dateien betreffen (Limit " +
         std::to_string(limit_percent) + " %). Sync gestoppt — bitte prüfen.";
}

// Returned entries have left the queue: the caller must send them or queue them again, which
// starts a new hold.
Safety::Released Safety::drain_ready_deletes(const std::filesystem::path& root,
                                             std::uint64_t total_items, const Clock& clock) const {
  // The root comes first: its alert is raised even in the start grace and
  // replaces any other.
  if (!sync_root_healthy(root)) {
    std::string text = unreachable_root_text(root);
    // raise_alert takes the mutex itself, so it is called before this method locks.
    raise_alert(text);
    return tl::unexpected(Blocked{std::move(text)});
  }

  std::lock_guard lock(state->mutex);
  SafetyState& locked = state->state;
  // A standing alert gives an empty list, not an error, so a trip is returned as Blocked only by
  // the call that caused it.
  if (in_initial_grace(locked, clock) || locked.tripped_alert) return {};

  // A file that is back was not deleted after all.
  std::erase_if(locked.pending_deletes,
                [](const PendingDelete& entry) { return exists_now(entry.local_path); });

  const Timestamp now = clock.now();
  std::vector<PendingDelete> ready;
  std::deque<PendingDelete> waiting;
  for (auto& entry : locked.pending_deletes) {
    // The second look at the disk catches a file that came back since the erase above; its entry
    // waits and the next drain that gets this far drops it.
    if (whole_seconds_between(entry.queued_at, now) >= delete_hold_secs &&
        !exists_now(entry.local_path)) {
      ready.push_back(std::move(entry));
    } else {
      waiting.push_back(std::move(entry));
    }
  }
  locked.pending_deletes = std::move(waiting);
  if (ready.empty()) return {};

  auto& recent = locked.recent_propagated_deletes;
  // Times are appended as deletions are released, so the oldest are in front and trimming can stop
  // at the first one inside the window.
  const Timestamp cutoff = now - std::chrono::seconds(window_secs);
  while (!recent.empty() && recent.front() < cutoff) recent.pop_front();

  // The batch is judged together with what was released recently, so many small batches trip like
  // one large one. With 30 recent, 20 ready and 100 items the share is 0.5; it trips only if that
  // is above max_delete_ratio and 50 reaches min_deletes_to_trip. A total of 0 never trips and is
  // never divided by.
  const std::uint64_t in_window = recent.size() + ready.size();
  const bool tripped =
      in_window >= min_deletes_to_trip && total_items > 0 &&
      static_cast<double>(in_window) / static_cast<double>(total_items) > max_delete_ratio;
  if (tripped) {
    std::string text = trip_text(
        in_window, window_secs / 60,
        round_whole(static_cast<double>(in_window) / static_cast<double>(total_items) * 100.0),
        total_items, round_whole(max_delete_ratio * 100.0));
    detail::logger("zavo_sync::safety")->warn("{}", text);
    locked.tripped_alert = text;
    // The whole batch goes back with its original times, so it need not serve the hold again once
    // the alert is cleared.
    for (auto& entry : ready) locked.pending_deletes.push_back(std::move(entry));
    return tl::unexpected(Blocked{std::move(text)});
  }

  // Counted on release, before the server has answered; a deletion that fails and is released
  // again counts again.
  for (std::size_t i = 0; i < ready.size(); ++i) recent.push_back(now);
  return ready;
}

void Safety::raise_alert(std::string text) const {
  std::lock_guard lock(state->mutex);
  state->state.tripped_alert = std::move(text);
}

// Trims nothing, so the recent count can include times already outside the window until a drain
// removes them.
engine::SafetyStatus Safety::snapshot(const Clock& clock) const {
  std::lock_guard lock(state->mutex);
  const SafetyState& locked = state->state;
  return engine::SafetyStatus{locked.started_at, in_initial_grace(locked, clock),
                              locked.pending_deletes.size(),
                              locked.recent_propagated_deletes.size(), locked.tripped_alert};
}

}  // namespace zavo_sync::safety
