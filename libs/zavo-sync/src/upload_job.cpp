// The upload job: one local file sent to the server as a new item or a new
// version, in resumable chunks, with the short-cuts that skip the transfer
// when the server already has the bytes, the item lock around the upload,
// the adaptive chunk size, and the conflict record when the server made a
// conflict copy.
#include "zavo_sync/engine.hpp"

#include <filesystem>
#include <system_error>

#include "item_rows.hpp"
#include "log.hpp"
#include "zavo_api/chunked.hpp"
#include "zavo_core/naming.hpp"
#include "zavo_fs/guard.hpp"
#include "zavo_sync/local_paths.hpp"
#include "zavo_sync/upload_rules.hpp"

namespace zavo_sync::engine {

namespace fs = std::filesystem;
using zavo_api::records::UploadState;
using zavo_core::Result;
using zavo_core::error::Error;
using zavo_state::store::ItemRecord;

namespace {

constexpr std::uint32_t kLockSeconds = 900;
constexpr auto kMergeTimeout = std::chrono::seconds(120);
constexpr std::string_view kLockedByOther =
    "Datei wird gerade von einem anderen Nutzer bearbeitet — Upload zurückgestellt";

// The bytes a session already holds: the file's size less the bytes of its
// missing chunks (a short last chunk counted at its real length).
std::int64_t bytes_already_sent(const UploadState& state, std::int64_t size) {
  const std::int64_t chunk = state.chunk_size_bytes;
  if (chunk <= 0) return 0;
  std::int64_t missing_bytes = 0;
  for (const std::int64_t index : state.missing_chunks) {
    if (index < 0 || index > size / chunk) continue;
    missing_bytes += std::min(chunk, size - index * chunk);
  }
  return std::clamp<std::int64_t>(size - missing_bytes, 0, size);
}

}  // namespace

void Engine::unlock_item(const std::optional<std::string>& locked_item) const {
  if (locked_item) (void)api_.unlock_item(*locked_item);
}

Result<std::optional<std::string>> Engine::upload_now(
    const fs::path& local_path, const std::optional<std::string>& target_item_ulid,
    const std::optional<std::string>& folder_ulid) const {
  auto uploaded = do_upload(local_path, target_item_ulid, folder_ulid);
  end_transfer();
  return uploaded;
}

Result<void> Engine::do_upload(const JobKind::Upload& job) const {
  ZAVO_TRY_VOID(
      do_upload(fs::path(job.local_path), job.target_item_ulid, job.folder_ulid).map([](auto&&) {
      }));
  return {};
}

Result<std::optional<std::string>> Engine::do_upload(
    const fs::path& local_path, const std::optional<std::string>& target_item_ulid,
    const std::optional<std::string>& folder_ulid) const {
  const auto log = zavo_sync::detail::engine_log();
  using Uploaded = std::optional<std::string>;

  std::error_code ec;
  const auto link = fs::symlink_status(local_path, ec);
  if (ec) return zavo_core::fail(Error::io(ec));
  if (fs::is_symlink(link)) {
    log->info("skipping symlink — symlinks are not synced path={}", local_path.string());
    return Uploaded{};
  }
  const auto kind = fs::status(local_path, ec);
  if (ec) return zavo_core::fail(Error::io(ec));
  if (!fs::is_regular_file(kind)) return Uploaded{};
  const auto file_size = fs::file_size(local_path, ec);
  if (ec) return zavo_core::fail(Error::io(ec));
  const auto size = static_cast<std::int64_t>(file_size);

  const auto guard = zavo_fs::guard::TransferGuard::capture(local_path);
  ZAVO_TRY(checksum, zavo_api::chunked::sha256_file(local_path));
  const std::string name = upload_name(local_path);
  if (const auto refusal = zavo_core::naming::check_name(name)) {
    return zavo_core::fail(Error::other(*refusal));
  }
  const auto mime = mime_type_for(local_path);
  const std::string path_text = local_paths::path_text(local_path);

  std::optional<std::int64_t> parent_version;
  std::optional<std::string> locked_item;
  if (target_item_ulid) {
    const std::string& target = *target_item_ulid;
    if (auto server_item = api_.get_item(target)) {
      const auto stored = store_.get_item(target);
      if (stored && *stored && (*stored)->version_number == server_item->version_number &&
          (*stored)->sha256 == checksum) {
        return Uploaded{target};
      }
      if (auto versions = api_.item_versions(target)) {
        for (const auto& version : *versions) {
          if (!version.is_current) continue;
          if (version.sha256 == checksum) {
            log->info(
                "server already holds these bytes — repairing index, skipping upload item={} "
                "version={}",
                target, version.version_number);
            const auto now = clock().now();
            (void)store_.upsert_item(ItemRecord{
                .ulid = target,
                .name = server_item->name,
                .folder_ulid = server_item->folder_ulid,
                .local_path = path_text,
                .version_number = version.version_number,
                .sha256 = checksum,
                .size = size,
                .mtime_unix = zavo_core::time::unix_seconds(now),
                .locked_by_user_id = zavo_sync::detail::lock_holder(*server_item),
                .updated_at = now,
            });
            return Uploaded{target};
          }
          break;
        }
      }
      parent_version = server_item->version_number;
    }
    if (auto lock = api_.lock_item(target, kLockSeconds)) {
      locked_item = target;
    } else if (const auto* typed = lock.error().typed(); typed && typed->is<Error::Locked>()) {
      return zavo_core::fail(Error::other(std::string(kLockedByOther)));
    } else {
      log->debug("lock not acquired, uploading without lock error={}", lock.error().full_text());
    }
  }

  // A kept session is only resumed for the same destination: the key holds
  // the path and where the bytes go.
  const UploadDestination destination{folder_ulid, target_item_ulid, parent_version};
  const std::string session_key = upload_session_key(path_text, destination);
  const auto forget_session = [&](const std::string& key, const std::string& upload_id) {
    (void)api_.abort_upload(upload_id);
    (void)store_.delete_upload_session(key);
  };
  // A row from before destinations were part of the key cannot say where
  // its bytes were meant to go; it is never resumed.
  if (const auto legacy = store_.get_upload_session(path_text); legacy && *legacy) {
    forget_session(path_text, (*legacy)->upload_id);
  }

  std::optional<UploadState> state;
  if (const auto kept = store_.get_upload_session(session_key); kept && *kept) {
    const auto& session = **kept;
    if (session.sha256 != checksum) {
      forget_session(session_key, session.upload_id);
    } else if (auto current = api_.get_upload(session.upload_id);
               current && current->status == "pending") {
      log->info("resuming persisted upload session upload_id={} missing={}", session.upload_id,
                current->missing_chunks.size());
      state = std::move(*current);
    } else {
      forget_session(session_key, session.upload_id);
    }
  }

  if (!state) {
    auto created = api_.create_upload(zavo_api::client::CreateUploadRequest{
        .filename = name,
        .size = size,
        .sha256 = checksum,
        .mime = mime,
        .folder_ulid = folder_ulid,
        .target_item_ulid = target_item_ulid,
        .parent_version_id = parent_version,
        .chunk_size = chunk_size(),
    });
    if (!created) {
      unlock_item(locked_item);
      return zavo_core::fail(std::move(created).error().context("init upload"));
    }
    (void)store_.save_upload_session(zavo_state::store::UploadSessionRecord{
        .local_path = session_key,
        .upload_id = created->upload_id,
        .sha256 = checksum,
        .created_at = clock().now(),
    });
    state = std::move(*created);
  }

  begin_transfer(name, "up", bytes_already_sent(*state, size), size);

  const auto exchange_target = chunk_exchange_target(api_.limits().total, api_.limits().stall);
  for (const std::int64_t index : state->missing_chunks) {
    auto bytes = zavo_api::chunked::read_chunk(local_path, index, state->chunk_size_bytes);
    if (!bytes) {
      unlock_item(locked_item);
      return zavo_core::fail(std::move(bytes).error());
    }
    auto chunk_sum = zavo_api::chunked::sha256_hex(*bytes);
    if (!chunk_sum) {
      unlock_item(locked_item);
      return zavo_core::fail(std::move(chunk_sum).error());
    }
    const auto started = clock().steady_now();
    if (auto sent = api_.upload_chunk(state->upload_id, index, *bytes, *chunk_sum); !sent) {
      unlock_item(locked_item);
      return zavo_core::fail(
          std::move(sent).error().context("upload chunk " + std::to_string(index)));
    }
    const auto elapsed = clock().steady_now() - started;
    const auto sent_bytes = static_cast<std::int64_t>(bytes->size());
    adjust_chunk_size([&](std::int64_t current) {
      return next_chunk_size(current, sent_bytes, elapsed, exchange_target);
    });
    add_transferred(sent_bytes);
  }

  if (guard.changed(local_path)) {
    unlock_item(locked_item);
    return zavo_core::fail(
        Error::other("local file changed during upload; retrying with the new content"));
  }

  auto completed = api_.complete_upload(state->upload_id);
  if (!completed) {
    unlock_item(locked_item);
    return zavo_core::fail(std::move(completed).error().context("complete upload"));
  }
  auto merged = api_.wait_for_merge(std::move(*completed), kMergeTimeout);
  if (!merged) {
    unlock_item(locked_item);
    return zavo_core::fail(std::move(merged).error().context("upload merge"));
  }
  unlock_item(locked_item);
  (void)store_.delete_upload_session(session_key);

  const UploadState& final_state = *merged;
  if (final_state.status != "completed") {
    return zavo_core::fail(
        Error::other("upload not completed: " + debug_text(final_state.error_code)));
  }

  if (final_state.item) {
    const auto& item = *final_state.item;
    const auto now = clock().now();
    // The server's record names the item and its folder: the local file
    // may be a temporary copy whose name and place say nothing.
    ZAVO_TRY_VOID(store_.upsert_item(ItemRecord{
        .ulid = item.ulid,
        .name = item.name,
        .folder_ulid = item.folder_ulid,
        .local_path = path_text,
        .version_number = final_state.version_number.value_or(item.version_number),
        .sha256 = checksum,
        .size = size,
        .mtime_unix = zavo_core::time::unix_seconds(now),
        .locked_by_user_id = std::nullopt,
        .updated_at = now,
    }));
  }

  if (final_state.was_conflict.value_or(false)) {
    log->warn("upload became a conflict copy, original_item_ulid={}",
              debug_text(final_state.original_item_ulid));
    if (final_state.item) {
      (void)store_.insert_conflict(final_state.item->ulid, final_state.item->name,
                                   final_state.original_item_ulid, path_text);
      refresh_conflict_count();
    }
  }

  if (!final_state.item) return Uploaded{};
  return Uploaded{final_state.item->ulid};
}

}  // namespace zavo_sync::engine
