// Small readings of the server's item record shared by the steps that write
// item rows, and the rule that skips rewriting a row identical to the stored one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "zavo_api/records.hpp"
#include "zavo_core/result.hpp"
#include "zavo_core/time.hpp"
#include "zavo_state/store.hpp"

namespace zavo_sync::detail {

// The id of the user holding the item's lock, if it is locked.
[[nodiscard]] inline std::optional<std::int64_t> lock_holder(const zavo_api::records::Item& item) {
  if (!item.lock) return std::nullopt;
  return item.lock->locked_by.id;
}

// The item's last change as whole Unix seconds: its update time, else its
// creation time, else 0.
[[nodiscard]] inline std::int64_t server_mtime(const zavo_api::records::Item& item) {
  if (item.updated_at) return zavo_core::time::unix_seconds(*item.updated_at);
  if (item.created_at) return zavo_core::time::unix_seconds(*item.created_at);
  return 0;
}

// The row of a server item as the engine knows it: the server's name,
// folder, version, size, lock and change time, with the local path and
// checksum the caller keeps, updated `now`.
[[nodiscard]] inline zavo_state::store::ItemRecord item_row(const zavo_api::records::Item& item,
                                                            std::string local_path,
                                                            std::optional<std::string> sha256,
                                                            zavo_core::time::Timestamp now) {
  return zavo_state::store::ItemRecord{
      .ulid = item.ulid,
      .name = item.name,
      .folder_ulid = item.folder_ulid,
      .local_path = std::move(local_path),
      .version_number = item.version_number,
      .sha256 = std::move(sha256),
      .size = item.size_bytes,
      .mtime_unix = server_mtime(item),
      .locked_by_user_id = lock_holder(item),
      .updated_at = now,
  };
}

// The version an item row records while contents are mirrored: that of the
// local file, which only a finished download moves; 0 (none) before any
// content arrived. A row that took the server's version without its content
// would look current to the next reconcile, which would never fetch it.
[[nodiscard]] inline std::int64_t local_file_version(
    const std::optional<zavo_state::store::ItemRecord>& stored) {
  return stored ? stored->version_number : 0;
}

// Writes `row` unless the stored row is the same, its update time included.
// A row whose only change is that time is written: the time tells when the
// engine last confirmed the row, and the database lies in the folder the
// file-provider extension shares, so a peer may read it. The callers write
// inside their page's transaction, so a start over an unchanged tree costs
// one commit per page, not one per row.
[[nodiscard]] inline zavo_core::Result<void> write_item_row(
    const zavo_state::store::Store& store, const zavo_state::store::ItemRecord& row,
    const std::optional<zavo_state::store::ItemRecord>& stored) {
  if (stored && *stored == row) return {};
  return store.upsert_item(row);
}

// Writes `folder` unless the stored row is the same already.
[[nodiscard]] inline zavo_core::Result<void> write_folder_row(
    const zavo_state::store::Store& store, const zavo_state::store::FolderRecord& folder) {
  ZAVO_TRY(stored, store.get_folder(folder.ulid));
  if (stored && *stored == folder) return {};
  return store.upsert_folder(folder);
}

}  // namespace zavo_sync::detail
