// The deletion safety's constants and in-memory state. Deletions of local
// files are not sent to the server at once: they wait in a queue, and a
// burst of them (or a sync root that cannot be reached) trips an alert that
// holds every release until the user has looked. The state lives only in
// memory; a new engine starts with it empty.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zavo_core/time.hpp"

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
};

}  // namespace zavo_sync::safety
