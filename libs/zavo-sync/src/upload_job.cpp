// The upload job: one local file sent to the server as a new item or a new
// version, in resumable chunks, with the short-cuts that skip the transfer
// when the server already has the bytes, the item lock around the upload,
// the adaptive chunk size, and the conflict record when the server made a
// conflict copy.
#include "worker.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "item_rows.hpp"
#include "log.hpp"
#include "zavo_api/chunked.hpp"
#include "zavo_core/naming.hpp"
#include "zavo_core/unique_fd.hpp"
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

// Abandoned requests look like failed ones; where a failure would drop
// something (the short-cuts, a kept session), a stop must not.
tl::unexpected<zavo_core::ErrorChain> upload_stopped() {
  return zavo_core::fail(Error::network("upload stopped"));
}

// The file an upload sends, as it was when its checksum was taken. Its
// bytes come from `fd` alone, open from the checksum to the last chunk (its
// owner outlives the upload); `local_path` only names it.
struct UploadSource {
  fs::path local_path;
  int fd = -1;
  zavo_fs::guard::TransferGuard guard;
  std::string checksum;
  std::string name;
  std::optional<std::string> mime;
  std::string path_text;
  std::int64_t size = 0;
};

// The regular file at `local_path`, opened once for the whole upload;
// nothing for anything else (a link is logged). The final component is never
// followed, and a pipe put in the file's place meanwhile does not block.
Result<std::optional<zavo_core::UniqueFd>> open_upload_file(const fs::path& local_path) {
  using Opened = std::optional<zavo_core::UniqueFd>;
  const auto log = zavo_sync::detail::engine_log();
  const auto skip_link = [&] {
    log->info("skipping symlink — symlinks are not synced path={}", local_path.string());
    return Opened{};
  };
  std::error_code ec;
  const auto link = fs::symlink_status(local_path, ec);
  if (ec) return zavo_core::fail(Error::io(ec));
  if (fs::is_symlink(link)) return skip_link();
  if (!fs::is_regular_file(link)) return Opened{};
  zavo_core::UniqueFd file(
      ::open(local_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ELOOP) return skip_link();
    return zavo_core::fail(Error::io(std::error_code(errno, std::generic_category())));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return zavo_core::fail(Error::io(std::error_code(errno, std::generic_category())));
  }
  if (!S_ISREG(info.st_mode)) return Opened{};
  return Opened{std::move(file)};
}

// The open regular file `fd` as an upload source named by `local_path`. A
// name the server refuses fails.
Result<UploadSource> read_upload_source(int fd, const fs::path& local_path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return zavo_core::fail(Error::io(std::error_code(errno, std::generic_category())));
  }
  if (!S_ISREG(info.st_mode)) return zavo_core::fail(Error::other("not a regular file"));
  auto guard = zavo_fs::guard::TransferGuard::capture(fd);
  ZAVO_TRY(checksum, zavo_api::chunked::sha256_file(fd));
  std::string name = upload_name(local_path);
  if (const auto refusal = zavo_core::naming::check_name(name)) {
    return zavo_core::fail(Error::other(*refusal));
  }
  return UploadSource{
      .local_path = local_path,
      .fd = fd,
      .guard = guard,
      .checksum = std::move(checksum),
      .name = std::move(name),
      .mime = mime_type_for(local_path),
      .path_text = local_paths::path_text(local_path),
      .size = static_cast<std::int64_t>(guard.size),
  };
}

// Whether the item `target` already holds the source's bytes, so nothing
// needs sending: the stored row says so, or the server's current version
// does (the row is then repaired). `parent_version` gets the server's
// current version number when the item could be read.
bool server_holds_content(EngineWorker& worker, const std::string& target,
                          const UploadSource& source, std::optional<std::int64_t>& parent_version,
                          std::stop_token stop) {
  const auto log = zavo_sync::detail::engine_log();
  auto server_item = worker.api().get_item(target, stop);
  if (!server_item) return false;
  const auto stored = worker.store().get_item(target);
  if (stored && *stored && (*stored)->version_number == server_item->version_number &&
      (*stored)->sha256 == source.checksum) {
    return true;
  }
  if (auto versions = worker.api().item_versions(target, stop)) {
    for (const auto& version : *versions) {
      if (!version.is_current) continue;
      if (version.sha256 == source.checksum) {
        log->info(
            "server already holds these bytes — repairing index, skipping upload item={} "
            "version={}",
            target, version.version_number);
        const auto now = worker.clock().now();
        (void)worker.store().upsert_item(ItemRecord{
            .ulid = target,
            .name = server_item->name,
            .folder_ulid = server_item->folder_ulid,
            .local_path = source.path_text,
            .version_number = version.version_number,
            .sha256 = source.checksum,
            .size = source.size,
            .mtime_unix = zavo_core::time::unix_seconds(now),
            .locked_by_user_id = zavo_sync::detail::lock_holder(*server_item),
            .updated_at = now,
        });
        return true;
      }
      break;
    }
  }
  parent_version = server_item->version_number;
  return false;
}

// Locks `target` for the upload: the locked item, or nothing when the lock
// could not be taken for another reason than another user's lock (which
// puts the upload off).
Result<std::optional<std::string>> lock_target(EngineWorker& worker, const std::string& target,
                                               std::stop_token stop) {
  const auto log = zavo_sync::detail::engine_log();
  auto lock = worker.api().lock_item(target, kLockSeconds, stop);
  if (lock) return std::optional<std::string>{target};
  if (const auto* typed = lock.error().typed(); typed && typed->is<Error::Locked>()) {
    return zavo_core::fail(Error::other(std::string(kLockedByOther)));
  }
  log->debug("lock not acquired, uploading without lock error={}", lock.error().full_text());
  return std::optional<std::string>{};
}

void forget_session(EngineWorker& worker, const std::string& key, const std::string& upload_id) {
  (void)worker.api().abort_upload(upload_id);
  (void)worker.store().delete_upload_session(key);
}

// The kept session under `session_key` when it can go on: still pending
// (resumed), or merged already (an earlier attempt got that far but not to
// its record, its reply lost or the process ended; sending the bytes again
// would make a second item). Any other kept session is dropped.
Result<std::optional<UploadState>> kept_session(EngineWorker& worker, const UploadSource& source,
                                                const std::string& session_key,
                                                std::stop_token stop) {
  const auto log = zavo_sync::detail::engine_log();
  // A row from before destinations were part of the key cannot say where
  // its bytes were meant to go; it is never resumed.
  if (const auto legacy = worker.store().get_upload_session(source.path_text); legacy && *legacy) {
    forget_session(worker, source.path_text, (*legacy)->upload_id);
  }
  const auto kept = worker.store().get_upload_session(session_key);
  if (!kept || !*kept) return std::optional<UploadState>{};
  const auto& session = **kept;
  auto current = session.sha256 == source.checksum
                     ? worker.api().get_upload(session.upload_id, stop)
                     : zavo_core::Result<UploadState>(UploadState{});
  if (session.sha256 != source.checksum) {
    forget_session(worker, session_key, session.upload_id);
  } else if (current && current->status == "pending") {
    log->info("resuming persisted upload session upload_id={} missing={}", session.upload_id,
              current->missing_chunks.size());
    return std::optional<UploadState>{std::move(*current)};
  } else if (current && current->status == "completed" && current->item) {
    log->info("kept upload session was merged already upload_id={}", session.upload_id);
    return std::optional<UploadState>{std::move(*current)};
  } else if (stop.stop_requested()) {
    return upload_stopped();
  } else {
    forget_session(worker, session_key, session.upload_id);
  }
  return std::optional<UploadState>{};
}

// A new upload session for the source, kept under `session_key` so a later
// attempt can resume it.
Result<UploadState> open_session(EngineWorker& worker, const UploadSource& source,
                                 const UploadDestination& destination,
                                 const std::string& session_key, std::stop_token stop) {
  auto created = worker.api().create_upload(
      zavo_api::client::CreateUploadRequest{
          .filename = source.name,
          .size = source.size,
          .sha256 = source.checksum,
          .mime = source.mime,
          .folder_ulid = destination.folder_ulid,
          .target_item_ulid = destination.target_item_ulid,
          .parent_version_id = destination.parent_version,
          .chunk_size = worker.chunk_size(),
      },
      stop);
  if (!created) return zavo_core::fail(std::move(created).error().context("init upload"));
  (void)worker.store().save_upload_session(zavo_state::store::UploadSessionRecord{
      .local_path = session_key,
      .upload_id = created->upload_id,
      .sha256 = source.checksum,
      .created_at = worker.clock().now(),
  });
  return std::move(*created);
}

// Sends the chunks the session still misses, adapting the chunk size of
// later sessions to how long each exchange took.
Result<void> send_missing_chunks(EngineWorker& worker, const UploadSource& source,
                                 const UploadState& state, std::stop_token stop) {
  const auto& api = worker.api();
  const auto exchange_target = chunk_exchange_target(api.limits().total, api.limits().stall);
  for (const std::int64_t index : state.missing_chunks) {
    ZAVO_TRY(bytes, zavo_api::chunked::read_chunk(source.fd, index, state.chunk_size_bytes));
    ZAVO_TRY(chunk_sum, zavo_api::chunked::sha256_hex(bytes));
    const auto started = worker.clock().steady_now();
    if (auto sent = api.upload_chunk(state.upload_id, index, bytes, chunk_sum, stop); !sent) {
      return zavo_core::fail(
          std::move(sent).error().context("upload chunk " + std::to_string(index)));
    }
    const auto elapsed = worker.clock().steady_now() - started;
    const auto sent_bytes = static_cast<std::int64_t>(bytes.size());
    worker.adjust_chunk_size([&](std::int64_t current) {
      return next_chunk_size(current, sent_bytes, elapsed, exchange_target);
    });
    worker.add_transferred(sent_bytes);
  }
  return {};
}

// The source's bytes through a kept or new session up to the server's
// merge; yields the merged session's state.
Result<UploadState> transfer(EngineWorker& worker, const UploadSource& source,
                             const UploadDestination& destination, const std::string& session_key,
                             std::stop_token stop) {
  ZAVO_TRY(kept, kept_session(worker, source, session_key, stop));
  if (kept && kept->status == "completed") return std::move(*kept);
  UploadState state;
  if (kept) {
    state = std::move(*kept);
  } else {
    ZAVO_TRY(created, open_session(worker, source, destination, session_key, stop));
    state = std::move(created);
  }

  // A chunk is held in memory whole: a size beyond what this client ever
  // asks for is refused rather than allocated. The session is dropped, so
  // the next attempt asks for a new one.
  if (state.chunk_size_bytes > kMaxChunkSize) {
    forget_session(worker, session_key, state.upload_id);
    return zavo_core::fail(Error::other("server chose an upload chunk size of " +
                                        std::to_string(state.chunk_size_bytes) +
                                        " bytes, more than " + std::to_string(kMaxChunkSize)));
  }

  worker.begin_transfer(source.name, "up", bytes_already_sent(state, source.size), source.size);
  ZAVO_TRY_VOID(send_missing_chunks(worker, source, state, stop));
  if (source.guard.changed(source.fd)) {
    return zavo_core::fail(
        Error::other("local file changed during upload; retrying with the new content"));
  }
  auto completed = worker.api().complete_upload(state.upload_id, stop);
  if (!completed) return zavo_core::fail(std::move(completed).error().context("complete upload"));
  auto merged = worker.api().wait_for_merge(std::move(*completed), kMergeTimeout, stop);
  if (!merged) return zavo_core::fail(std::move(merged).error().context("upload merge"));
  return std::move(*merged);
}

}  // namespace

void EngineWorker::unlock_item(const std::optional<std::string>& locked_item) {
  if (locked_item) (void)api_.unlock_item(*locked_item);
}

Result<std::optional<std::string>> Engine::upload_now(
    const fs::path& local_path, const std::optional<std::string>& target_item_ulid,
    const std::optional<std::string>& folder_ulid) const {
  EngineWorker worker(*this);
  auto uploaded = worker.upload_file(local_path, target_item_ulid, folder_ulid);
  worker.end_transfer();
  return uploaded;
}

Result<std::optional<std::string>> Engine::upload_now(
    int content, const fs::path& named_as, const std::optional<std::string>& target_item_ulid,
    const std::optional<std::string>& folder_ulid) const {
  EngineWorker worker(*this);
  auto uploaded = worker.upload_open_file(content, named_as, target_item_ulid, folder_ulid);
  worker.end_transfer();
  return uploaded;
}

Result<void> EngineWorker::run_upload_job(const JobKind::Upload& job) {
  ZAVO_TRY_VOID(
      upload_file(fs::path(job.local_path), job.target_item_ulid, job.folder_ulid, loop_stop())
          .map([](auto&&) {}));
  return {};
}

Result<std::optional<std::string>> EngineWorker::upload_file(
    const fs::path& local_path, const std::optional<std::string>& target_item_ulid,
    const std::optional<std::string>& folder_ulid, std::stop_token stop) {
  ZAVO_TRY(file, open_upload_file(local_path));
  if (!file) return std::optional<std::string>{};
  return upload_open_file(file->get(), local_path, target_item_ulid, folder_ulid, stop);
}

Result<std::optional<std::string>> EngineWorker::upload_open_file(
    int fd, const fs::path& local_path, const std::optional<std::string>& target_item_ulid,
    const std::optional<std::string>& folder_ulid, std::stop_token stop) {
  using Uploaded = std::optional<std::string>;
  ZAVO_TRY(source, read_upload_source(fd, local_path));

  std::optional<std::int64_t> parent_version;
  std::optional<std::string> locked_item;
  if (target_item_ulid) {
    if (server_holds_content(*this, *target_item_ulid, source, parent_version, stop)) {
      return Uploaded{*target_item_ulid};
    }
    if (stop.stop_requested()) return upload_stopped();
    ZAVO_TRY(lock, lock_target(*this, *target_item_ulid, stop));
    locked_item = std::move(lock);
  }

  // A kept session is only resumed for the same destination: the key holds
  // the path and where the bytes go.
  const UploadDestination destination{folder_ulid, target_item_ulid, parent_version};
  const std::string session_key = upload_session_key(source.path_text, destination);
  auto merged = transfer(*this, source, destination, session_key, stop);
  unlock_item(locked_item);
  if (!merged) return zavo_core::fail(std::move(merged).error());
  return finish_upload(*merged, session_key, source.path_text, source.checksum, source.size);
}

Result<std::optional<std::string>> EngineWorker::finish_upload(const UploadState& final_state,
                                                               const std::string& session_key,
                                                               const std::string& path_text,
                                                               const std::string& checksum,
                                                               std::int64_t size) {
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
