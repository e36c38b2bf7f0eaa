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
      do_upload(fs::path(job.local_path), job.target_item_ulid, job.folder_ulid, loop_stop())
          .map([](auto&&) {}));
  return {};
}

Result<std::optional<std::string>> Engine::do_upload(
    const fs::path& local_path, const std::optional<std::string>& target_item_ulid,
    const std::optional<std::string>& folder_ulid, std::stop_token stop) const {
  const auto log = zavo_sync::detail::engine_log();
  using Uploaded = std::optional<std::string>;
  // Abandoned requests look like failed ones; where a failure would drop
  // something (the short-cuts, a kept session), a stop must not.
  const auto stopped = [&] { return zavo_core::fail(Error::network("upload stopped")); };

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
    if (auto server_item = api_.get_item(target, stop)) {
      const auto stored = store_.get_item(target);
      if (stored && *stored && (*stored)->version_number == server_item->version_number &&
          (*stored)->sha256 == checksum) {
        return Uploaded{target};
      }
      if (auto versions = api_.item_versions(target, stop)) {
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
    if (stop.stop_requested()) return stopped();
    if (auto lock = api_.lock_item(target, kLockSeconds, stop)) {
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
  // A kept session the server has merged already: an earlier attempt got
  // that far but not to its record (its reply lost, or the process ended).
  // Sending the bytes again would make a second item.
  std::optional<UploadState> merged_before;
  if (const auto kept = store_.get_upload_session(session_key); kept && *kept) {
    const auto& session = **kept;
    auto current = session.sha256 == checksum ? api_.get_upload(session.upload_id, stop)
                                              : zavo_core::Result<UploadState>(UploadState{});
    if (session.sha256 != checksum) {
      forget_session(session_key, session.upload_id);
    } else if (current && current->status == "pending") {
      log->info("resuming persisted upload session upload_id={} missing={}", session.upload_id,
                current->missing_chunks.size());
      state = std::move(*current);
    } else if (current && current->status == "completed" && current->item) {
      log->info("kept upload session was merged already upload_id={}", session.upload_id);
      merged_before = std::move(*current);
    } else if (stop.stop_requested()) {
      unlock_item(locked_item);
      return stopped();
    } else {
      forget_session(session_key, session.upload_id);
    }
  }
  if (merged_before) {
    unlock_item(locked_item);
    return finish_upload(*merged_before, session_key, path_text, checksum, size);
  }

  if (!state) {
    auto created = api_.create_upload(
        zavo_api::client::CreateUploadRequest{
            .filename = name,
            .size = size,
            .sha256 = checksum,
            .mime = mime,
            .folder_ulid = folder_ulid,
            .target_item_ulid = target_item_ulid,
            .parent_version_id = parent_version,
            .chunk_size = chunk_size(),
        },
        stop);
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

  // A chunk is held in memory whole: a size beyond what this client ever
  // asks for is refused rather than allocated. The session is dropped, so
  // the next attempt asks for a new one.
  if (state->chunk_size_bytes > kMaxChunkSize) {
    forget_session(session_key, state->upload_id);
    unlock_item(locked_item);
    return zavo_core::fail(Error::other("server chose an upload chunk size of " +
                                        std::to_string(state->chunk_size_bytes) +
                                        " bytes, more than " + std::to_string(kMaxChunkSize)));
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
    if (auto sent = api_.upload_chunk(state->upload_id, index, *bytes, *chunk_sum, stop); !sent) {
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

  auto completed = api_.complete_upload(state->upload_id, stop);
  if (!completed) {
    unlock_item(locked_item);
    return zavo_core::fail(std::move(completed).error().context("complete upload"));
  }
  auto merged = api_.wait_for_merge(std::move(*completed), kMergeTimeout, stop);
  if (!merged) {
    unlock_item(locked_item);
    return zavo_core::fail(std::move(merged).error().context("upload merge"));
  }
  unlock_item(locked_item);
  return finish_upload(*merged, session_key, path_text, checksum, size);
}

Result<std::optional<std::string>> Engine::finish_upload(const UploadState& final_state,
                                                         const std::string& session_key,
                                                         const std::string& path_text,
                                                         const std::string& checksum,
                                                         std::int64_t size) const {
  const auto log = zavo_sync::detail::engine_log();
  if (final_state.status != "completed") {
    (void)store_.delete_upload_session(session_key);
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
  // Only now: a record that could not be written is finished from the kept
  // session by the next attempt.
  (void)store_.delete_upload_session(session_key);

  if (final_state.was_conflict.value_or(false)) {
    log->warn("upload became a conflict copy, original_item_ulid={}",
              debug_text(final_state.original_item_ulid));
    if (final_state.item) {
      (void)store_.insert_conflict(final_state.item->ulid, final_state.item->name,
                                   final_state.original_item_ulid, path_text);
      refresh_conflict_count();
    }
  }

  if (!final_state.item) return std::optional<std::string>{};
  return std::optional<std::string>{final_state.item->ulid};
}

}  // namespace zavo_sync::engine
