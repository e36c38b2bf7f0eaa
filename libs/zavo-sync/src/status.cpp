/*
 * Keeps the engine's status record behind a reader-writer lock and turns copies of it into JSON.
 * Writers change the record in place under the exclusive lock, while snapshot hands out a copy, so
 * the to_json functions work without locking. A transfer runs through begin_transfer,
 * add_transferred and end_transfer, which fill, advance and clear the current_transfer entry.
 */
#include "zavo_sync/status.hpp"

#include <algorithm>
#include <limits>

namespace zavo_sync::engine {

namespace {

using nlohmann::ordered_json;
using zavo_core::time::Timestamp;

// An unset time becomes JSON null, so its key stays in the output.
ordered_json time_or_null(const std::optional<Timestamp>& t) {
  if (!t) return nullptr;
  return zavo_core::time::format_rfc3339(*t, zavo_core::time::UtcSuffix::Z);
}

ordered_json text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// A sum can only overflow when both numbers have the same sign, so the sign of b tells which end
// was passed: the maximum plus 1 stays the maximum.
std::int64_t saturating_sum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

}  // namespace

SharedStatus::SharedStatus() : shared_(std::make_shared<Shared>()) {}

// Readers share the lock and can copy side by side; later updates do not reach the returned copy.
SyncStatus SharedStatus::snapshot() const {
  std::shared_lock lock(shared_->mutex);
  return shared_->record;
}

void SharedStatus::begin_transfer(std::string name, std::string direction, std::int64_t done_bytes,
                                  std::int64_t total_bytes) const {
  // Built before locking, so the lock covers only the move. Negative sizes become 0, and a
  // transfer still shown is replaced.
  TransferProgress transfer{std::move(name), std::move(direction),
                            std::max<std::int64_t>(done_bytes, 0),
                            std::max<std::int64_t>(total_bytes, 0)};
  std::unique_lock lock(shared_->mutex);
  shared_->record.current_transfer = std::move(transfer);
}

// The overall counter moves even when no transfer is shown. Only the transfer's own figure is held
// at 0 or above: with 100 done, adding -150 leaves 0 there but lowers the overall counter by 150.
void SharedStatus::add_transferred(std::int64_t bytes) const {
  std::unique_lock lock(shared_->mutex);
  auto& record = shared_->record;
  record.bytes_transferred = saturating_sum(record.bytes_transferred, bytes);
  if (record.current_transfer) {
    auto& done = record.current_transfer->done_bytes;
    done = std::max<std::int64_t>(saturating_sum(done, bytes), 0);
  }
}

void SharedStatus::end_transfer() const {
  std::unique_lock lock(shared_->mutex);
  shared_->record.current_transfer.reset();
}

// Passing no text clears the error.
void SharedStatus::set_last_error(std::optional<std::string> text) const {
  std::unique_lock lock(shared_->mutex);
  shared_->record.last_error = std::move(text);
}

// Sign-in counts as valid until the server refuses the token; otherwise a fresh engine would show
// a sign-in problem before its first request.
SyncStatus SyncStatus::initial() {
  SyncStatus status;
  status.auth_ok = true;
  return status;
}

ordered_json to_json(const TransferProgress& transfer) {
  ordered_json out = ordered_json::object();
  out["name"] = transfer.name;
  out["direction"] = transfer.direction;
  out["done_bytes"] = transfer.done_bytes;
  out["total_bytes"] = transfer.total_bytes;
  return out;
}

ordered_json to_json(const SafetyStatus& safety) {
  ordered_json out = ordered_json::object();
  out["started_at"] = time_or_null(safety.started_at);
  out["in_initial_grace"] = safety.in_initial_grace;
  out["pending_deletes"] = safety.pending_deletes;
  out["recent_propagated_deletes"] = safety.recent_propagated_deletes;
  out["tripped_alert"] = text_or_null(safety.tripped_alert);
  return out;
}

// ordered_json keeps keys in insertion order, so the order of these lines is the order in the
// output.
ordered_json to_json(const SyncStatus& status) {
  ordered_json out = ordered_json::object();
  out["running"] = status.running;
  out["paused"] = status.paused;
  out["last_error"] = text_or_null(status.last_error);
  out["pending_jobs"] = status.pending_jobs;
  out["cursor"] = status.cursor;
  out["last_poll_at"] = time_or_null(status.last_poll_at);
  out["last_sync_at"] = time_or_null(status.last_sync_at);
  out["items_synced"] = status.items_synced;
  out["bytes_transferred"] = status.bytes_transferred;
  out["auth_ok"] = status.auth_ok;
  out["offline"] = status.offline;
  // The explicit null gives both branches the same type and keeps the key present when nothing is
  // being transferred.
  out["current_transfer"] =
      status.current_transfer ? to_json(*status.current_transfer) : ordered_json(nullptr);
  out["open_conflicts"] = status.open_conflicts;
  out["pending_folder_decisions"] = status.pending_folder_decisions;
  // This is the copy stored by the last deletion step, so it can lag behind the live safety state.
  out["safety"] = to_json(status.safety);
  return out;
}

}  // namespace zavo_sync::engine
