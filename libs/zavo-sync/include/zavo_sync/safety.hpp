// The deletion safety's constants, in-memory state and rules. Deletions of
// local files are not sent to the server at once: they wait in a queue, and
// a burst of them (or a sync root that cannot be reached) trips an alert that
// holds every release until the engine starts again. The state lives only in
// memory; a new engine starts with it empty.
//
//   safety.mark_started(clock);                       // once, when the loop starts
//   safety.enqueue_delete(ulid, path, clock);         // a local file went away
//   auto released = safety.drain_ready_deletes(root, item_count, clock);
//   if (!released) show(released.error().text);       // blocked: alert text
//
// Every operation may be called from any thread; each holds the state's
// mutex for its own short section (drain_ready_deletes across its file
// status checks) and never across a server call.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "zavo_core/time.hpp"
#include "zavo_sync/status.hpp"

namespace zavo_sync::safety {

// A local deletion waiting to be sent.
struct PendingDelete {
  std::string item_ulid;
  std::string local_path;
  zavo_core::time::Timestamp queued_at;
};

struct SafetyState {
  std::deque<PendingDelete> pending_deletes;  // oldest first
  // One entry per released deletion, stamped when it was released.
  std::deque<zavo_core::time::Timestamp> recent_propagated_deletes;
  std::optional<std::string> tripped_alert;  // blocks every release while set
  std::optional<zavo_core::time::Timestamp> started_at;
};

// Copies share one state; lock `state->mutex` for short sections only and
// never across I/O.
struct Safety {
  struct Shared {
    std::mutex mutex;
    SafetyState state;
  };
  std::shared_ptr<Shared> state = std::make_shared<Shared>();
  std::int64_t initial_grace_secs = 60;
  std::int64_t delete_hold_secs = 120;
  double max_delete_ratio = 0.1;
  std::int64_t window_secs = 300;
  std::uint64_t min_deletes_to_trip = 5;

  // Why nothing was released: the alert text shown to the user.
  struct Blocked {
    std::string text;
  };
  // The deletions to send now, oldest first (possibly none), or the block.
  using Released = tl::expected<std::vector<PendingDelete>, Blocked>;

  // Notes the start of the run loop and clears any alert.
  void mark_started(const zavo_core::time::Clock& clock) const;

  // Queues the deletion of an item's local file; an item already queued
  // keeps its first entry (and so its first time).
  void enqueue_delete(std::string_view item_ulid, std::string_view local_path,
                      const zavo_core::time::Clock& clock) const;

  // True before mark_started and during the first `initial_grace_secs`
  // whole seconds after it.
  [[nodiscard]] bool in_initial_grace(const SafetyState& state,
                                      const zavo_core::time::Clock& clock) const;

  // True when `root` can be read (symbolic links followed) and is a
  // directory; any failure, including a NUL byte in the path, is false.
  [[nodiscard]] static bool sync_root_healthy(const std::filesystem::path& root);

  // Takes out the deletions that have been held long enough and whose files
  // are still gone, unless the root is unreachable (alert raised), the
  // engine is in its start grace, an alert is set, or releasing them would
  // delete too large a share of `total_items` within the window (alert
  // raised, deletions kept).
  [[nodiscard]] Released drain_ready_deletes(const std::filesystem::path& root,
                                             std::uint64_t total_items,
                                             const zavo_core::time::Clock& clock) const;

  // Sets the alert that blocks every release, replacing an older one.
  void raise_alert(std::string text) const;

  // The public copy of the state, with the grace evaluated now.
  [[nodiscard]] engine::SafetyStatus snapshot(const zavo_core::time::Clock& clock) const;

  // The alert texts, for the sync root and for a trip over the limit.
  [[nodiscard]] static std::string unreachable_root_text(const std::filesystem::path& root);
  [[nodiscard]] static std::string trip_text(std::uint64_t deletes, std::int64_t minutes,
                                             std::int64_t percent, std::uint64_t total_items,
                                             std::int64_t limit_percent);
};

}  // namespace zavo_sync::safety
