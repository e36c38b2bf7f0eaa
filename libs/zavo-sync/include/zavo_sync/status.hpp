// The engine's status record: what the rest of the program (status command,
// tray, diagnostics, web sign-in) reads about one account's engine.
//
// Two starting values exist and must not be confused:
//   - SyncStatus::initial(): a freshly created engine. It believes its token
//     until the server refuses it, so `auth_ok` is true.
//   - SyncStatus{} (the default record): what callers show when no engine
//     exists for the account at all; every flag false, `auth_ok` included.
// The record is a plain value; the engine keeps the live one behind a lock
// and hands out copies. Texts may come from the file system and so hold
// invalid UTF-8: dump the JSON with `error_handler_t::replace`.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "zavo_core/time.hpp"

namespace zavo_sync::engine {

// The transfer running now. Byte counts are never negative.
struct TransferProgress {
  std::string name;
  std::string direction;  // "down" or "up"
  std::int64_t done_bytes = 0;
  std::int64_t total_bytes = 0;

  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};

// A copy of the deletion safety's state, refreshed after each deletion step.
struct SafetyStatus {
  std::optional<zavo_core::time::Timestamp> started_at;
  bool in_initial_grace = false;
  std::uint64_t pending_deletes = 0;
  std::uint64_t recent_propagated_deletes = 0;
  std::optional<std::string> tripped_alert;

  friend bool operator==(const SafetyStatus&, const SafetyStatus&) = default;
};

// Fields in the order of the JSON keys.
struct SyncStatus {
  bool running = false;
  bool paused = false;
  std::optional<std::string> last_error;
  std::int64_t pending_jobs = 0;
  std::int64_t cursor = 0;
  std::optional<zavo_core::time::Timestamp> last_poll_at;
  std::optional<zavo_core::time::Timestamp> last_sync_at;
  std::int64_t items_synced = 0;
  std::int64_t bytes_transferred = 0;
  bool auth_ok = false;
  bool offline = false;
  std::optional<TransferProgress> current_transfer;
  std::int64_t open_conflicts = 0;
  std::int64_t pending_folder_decisions = 0;
  SafetyStatus safety;

  // The record of a newly created engine: the default with `auth_ok` true.
  [[nodiscard]] static SyncStatus initial();

  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

// JSON forms with the keys in field order; absent values are null and times
// are RFC 3339 in UTC ending in "Z".
[[nodiscard]] nlohmann::ordered_json to_json(const TransferProgress& transfer);
[[nodiscard]] nlohmann::ordered_json to_json(const SafetyStatus& safety);
[[nodiscard]] nlohmann::ordered_json to_json(const SyncStatus& status);

// The live record of one engine, a handle: copies share it behind a reader-writer
// lock. Every operation holds the lock only for its own assignment (or, for
// `update`, for the caller's short section, which must not wait on I/O or
// the network). Nothing here fails.
class SharedStatus {
 public:
  // A record in its initial state (SyncStatus::initial()).
  SharedStatus();

  // A consistent copy, taken under one read lock.
  [[nodiscard]] SyncStatus snapshot() const;

  // Runs `look` on the record under the read lock and yields its result.
  template <class F>
  decltype(auto) read(F&& look) const {
    std::shared_lock lock(shared_->mutex);
    return std::forward<F>(look)(static_cast<const SyncStatus&>(shared_->record));
  }

  // Runs `change` on the record under the write lock and yields its result.
  template <class F>
  decltype(auto) update(F&& change) const {
    std::unique_lock lock(shared_->mutex);
    return std::forward<F>(change)(shared_->record);
  }

  // Sets the running transfer; negative counts are taken as 0.
  void begin_transfer(std::string name, std::string direction, std::int64_t done_bytes,
                      std::int64_t total_bytes) const;
  // Adds to `bytes_transferred` and to the running transfer, if any.
  void add_transferred(std::int64_t bytes) const;
  void end_transfer() const;
  void set_last_error(std::optional<std::string> text) const;

 private:
  struct Shared {
    mutable std::shared_mutex mutex;
    SyncStatus record = SyncStatus::initial();
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace zavo_sync::engine
