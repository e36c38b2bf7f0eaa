// The engine's deletion step: releases held local deletions through the
// deletion safety and sends them to the server.
#include "worker.hpp"

#include <filesystem>
#include <system_error>

#include "log.hpp"

namespace zavo_sync::engine {

namespace {

bool exists_now(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  std::error_code error;
  return std::filesystem::exists(std::filesystem::status(path, error)) && !error;
}

}  // namespace

std::optional<std::string> EngineWorker::process_pending_deletes() {
  const auto log = zavo_sync::detail::engine_log();
  const std::filesystem::path root = sync_root();
  // A count that cannot be read is 0, which never trips the limit.
  std::uint64_t total = 0;
  if (auto items = store_.count_items()) total = static_cast<std::uint64_t>(*items);

  auto released = safety_.drain_ready_deletes(root, total, clock());
  if (!released) return std::move(released.error().text);

  for (const auto& entry : *released) {
    if (exists_now(entry.local_path)) {
      log->debug("skipping — file reappeared path={}", entry.local_path);
      continue;
    }
    auto deleted = api_.delete_item(entry.item_ulid);
    if (deleted) {
      (void)store_.delete_item(entry.item_ulid);
      continue;
    }
    const auto* typed = deleted.error().typed();
    if (typed != nullptr && typed->is<zavo_core::error::Error::Unauthorized>()) {
      status_.update([](SyncStatus& record) {
        record.paused = true;
        record.auth_ok = false;
      });
      // The rest of this pass is dropped: nothing more can be sent without
      // a valid token.
      return std::string("auth invalid — re-pair required");
    }
    log->warn("remote delete failed; will retry error={}", deleted.error().full_text());
    safety_.enqueue_delete(entry.item_ulid, entry.local_path, clock());
  }
  return std::nullopt;
}

void EngineWorker::process_pending_deletes_silent() {
  if (auto blocked = process_pending_deletes()) {
    zavo_sync::detail::engine_log()->warn("pending deletes blocked error={}", *blocked);
    set_last_error(std::move(*blocked));
  }
  const SafetyStatus snapshot = safety_.snapshot(clock());
  status_.update([&](SyncStatus& record) { record.safety = snapshot; });
}

}  // namespace zavo_sync::engine
