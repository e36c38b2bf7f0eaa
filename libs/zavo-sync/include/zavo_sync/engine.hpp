// The engine of one account: a handle that many tasks hold (start-up, app
// commands, tray, socket server) and one run loop that does the account's
// synchronisation work in sequence.
//
//   auto [engine, commands] = Engine::create(api, store, settings);
//   auto [no_sender, local_changes] = local_change_channel();
//   std::jthread loop([&] { engine.run(std::move(commands), std::move(local_changes)); });
//   ...
//   engine.shutdown();           // the loop returns; join its thread
//   engine.pause();              // from the tray
//   SyncStatus now = engine.status();
//
// Copies of an Engine share every part: the settings and the status record
// (each behind a reader-writer lock held only for short sections, never
// across I/O), the command channel, the ignore list, the deletion safety and
// the upload chunk size. Every method may be called from any thread. The job
// handlers (drain_jobs and the jobs it runs) belong to the run loop's thread:
// jobs of one account run strictly one after another.
//
// Time and randomness come from the EngineEnvironment, so tests drive a
// ManualClock and a fixed jitter instead of sleeping.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "zavo_api/client.hpp"
#include "zavo_core/result.hpp"
#include "zavo_core/time.hpp"
#include "zavo_fs/watcher.hpp"
#include "zavo_state/store.hpp"
#include "zavo_sync/backoff.hpp"
#include "zavo_sync/commands.hpp"
#include "zavo_sync/doorbell.hpp"
#include "zavo_sync/jobs.hpp"
#include "zavo_sync/local_changes.hpp"
#include "zavo_sync/safety.hpp"
#include "zavo_sync/settings.hpp"
#include "zavo_sync/status.hpp"

namespace zavo_sync::engine {

// Where the engine takes "now" and jitter from.
struct EngineEnvironment {
  // Must outlive every copy of the engine.
  const zavo_core::time::Clock* clock = &zavo_core::time::system_clock();
  backoff::JitterSource jitter = backoff::random_jitter();
};

class Engine {
 public:
  // Upload chunk size of a new engine.
  static constexpr std::int64_t kInitialChunkSize = 8'388'608;

  // A new engine (initial status, empty ignore list and safety state) and
  // the receiving end of its command channel, for the run loop. No I/O.
  [[nodiscard]] static std::pair<Engine, CommandReceiver> create(
      zavo_api::client::ApiClient api, zavo_state::store::Store store, EngineSettings settings,
      EngineEnvironment environment = {});

  // ---- parts ----
  [[nodiscard]] const zavo_api::client::ApiClient& api() const { return api_; }
  [[nodiscard]] const zavo_state::store::Store& store() const { return store_; }
  [[nodiscard]] const zavo_fs::watcher::IgnoreList& ignore() const { return ignore_; }
  // Paths the engine itself has just removed or renamed away: a local
  // removal or rename reported there is the engine's own echo and never
  // reaches the server.
  [[nodiscard]] const zavo_fs::watcher::IgnoreList& own_removals() const { return own_removals_; }
  [[nodiscard]] const safety::Safety& safety() const { return safety_; }
  [[nodiscard]] const zavo_core::time::Clock& clock() const { return *shared_->clock; }
  // One jitter value in [0, 1].
  [[nodiscard]] double jitter() const;

  // ---- settings ----
  // A copy taken under the shared lock.
  [[nodiscard]] EngineSettings settings() const;
  // Runs `change` under the exclusive lock (keep it short; no I/O).
  void update_settings(const std::function<void(EngineSettings&)>& change) const;

  // ---- upload chunk size ----
  [[nodiscard]] std::int64_t chunk_size() const;
  void set_chunk_size(std::int64_t bytes) const;
  // Replaces the chunk size by `next(current)` under the chunk-size mutex.
  void adjust_chunk_size(const std::function<std::int64_t(std::int64_t)>& next) const;

  // ---- commands ----
  // Sets `paused` and queues the command under the status write lock, so no
  // reader sees the flag before the command is queued. A loop that has ended
  // drops the command silently.
  void pause() const;
  void resume() const;
  void sync_now() const;
  void shutdown() const;
  [[nodiscard]] bool is_paused() const;

  // The stop token of the run loop's work. pause() and shutdown() request a
  // stop, so the listing, download or upload in progress ends within a
  // second instead of running to its end; the loop takes a fresh token when
  // it has handled the Pause or Shutdown. Work ended this way is not a
  // failure: its job stays due, unchanged, and runs again later.
  [[nodiscard]] std::stop_token loop_stop() const;
  // Whether the run loop's current work was asked to stop.
  [[nodiscard]] bool stopping() const { return loop_stop().stop_requested(); }

  // ---- status ----
  [[nodiscard]] SyncStatus status() const { return status_.snapshot(); }
  void begin_transfer(std::string name, std::string direction, std::int64_t done_bytes,
                      std::int64_t total_bytes) const;
  void add_transferred(std::int64_t bytes) const;
  void end_transfer() const;
  void set_last_error(std::optional<std::string> text) const;
  // Recount open conflicts / pending folder decisions; a failed query
  // leaves the old count.
  void refresh_conflict_count() const;
  void refresh_folder_decision_count() const;
  // The live record, for the engine's own updates of several fields at once.
  [[nodiscard]] const SharedStatus& status_record() const { return status_; }

  // ---- the job queue ----
  // Queues `job`, due at once; yields the row's id.
  [[nodiscard]] zavo_core::Result<std::int64_t> enqueue(const JobKind& job) const;
  // Runs every due job, one after another, until none is due. Never fails;
  // a job's failure is recorded on its row and retried later.
  void drain_jobs() const;

  // ---- job handlers ----
  // Carries a server-side rename or move over to the local file and row. A
  // file in the way whose own item is leaving is parked under a name of its
  // own first (a name swap on the server), and follows by its own move.
  [[nodiscard]] zavo_core::Result<void> apply_move(std::string_view item_ulid) const;
  // Removes the local file and row of an item deleted on the server.
  [[nodiscard]] zavo_core::Result<void> apply_delete(std::string_view item_ulid) const;
  // Brings the folders table in line with the server's whole folder tree:
  // new folders get their directory by the reconcile's rule, renamed and
  // moved ones have theirs renamed (with the stored paths below), and a
  // vanished folder's items go as a server deletion of each would.
  // `folder_ulid` (the folder whose change caused it) is only logged.
  [[nodiscard]] zavo_core::Result<void> do_refresh_folder(
      const std::optional<std::string>& folder_ulid) const;
  // Fetches an item's current content into the sync root, resuming a partial
  // download of the same version.
  [[nodiscard]] zavo_core::Result<void> do_download(std::string_view item_ulid) const;

  // ---- deletion step (safety_step.cpp) ----
  // Sends the held local deletions that the safety releases; a blocked pass
  // is logged and shown in `last_error`. The status gets a fresh copy of the
  // safety's state either way.
  void process_pending_deletes_silent() const;
  // The same without the reporting: nothing, or the text that blocked.
  [[nodiscard]] std::optional<std::string> process_pending_deletes() const;

  // ---- local changes (fs_events.cpp) ----
  // Turns one local change into work for the server: an upload job, a held
  // deletion, or a rename on the server with the stored paths brought along.
  // Failures are logged or dropped.
  void on_fs_event(const LocalChange& change) const;
  // The folder whose stored local path is the parent directory of `path`.
  [[nodiscard]] std::optional<std::string> folder_for_path(const std::filesystem::path& path) const;

  // ---- change polling (poll.cpp) ----
  // Reads one page of the change feed from the stored cursor, handles each
  // change and stores the page's next cursor when the page held changes. A
  // cursor the server no longer keeps runs the full resync (success when
  // the resync succeeds); a refused token pauses the engine with a sign-in
  // message in its status and counts as success.
  [[nodiscard]] zavo_core::Result<void> poll_changes() const;
  // Queues the job one change calls for, or refreshes the item's row.
  [[nodiscard]] zavo_core::Result<void> handle_event(
      const zavo_api::records::ChangeEvent& change) const;
  // Stores the server's current metadata of an item; touches no file.
  [[nodiscard]] zavo_core::Result<void> refresh_item(std::string_view item_ulid) const;
  // Checks every stored item against the server in batches and removes the
  // ones it no longer has; refuses when the reply looks incomplete.
  [[nodiscard]] zavo_core::Result<std::size_t> evict_stale_items_via_batch() const;

  // ---- folder decisions (decisions.cpp) ----
  // Whether the items of a folder may be downloaded now; a large folder the
  // engine has never seen gets a "pending" decision and waits for the user.
  [[nodiscard]] bool folder_cleared_for_mirror(std::string_view folder_ulid) const;
  // The user's "sync": stores it, queues a download of every item of the
  // folder and asks the run loop for a sync.
  [[nodiscard]] zavo_core::Result<void> approve_folder(std::string_view folder_ulid) const;
  // The user's "exclude": stores it; nothing is queued or touched.
  [[nodiscard]] zavo_core::Result<void> exclude_folder(std::string_view folder_ulid) const;

  // ---- initial reconcile (reconcile.cpp) ----
  // Rebuilds folders, items and local folders from the server's tree. A
  // stored cursor stays, so the polls that follow still carry over the
  // moves and deletions made while the engine was not running; without one
  // (a new account, a resync) the feed's current cursor is taken. Until a
  // reconcile has succeeded, every poll repeats it instead of reading the
  // feed: changes must not be applied to folders that have no local path.
  [[nodiscard]] zavo_core::Result<void> initial_reconcile() const;

  // ---- run loop (run_loop.cpp) ----
  // The account's synchronisation, in sequence, until Shutdown or until
  // every command sender is gone: the initial reconcile, then one step at a
  // time for the first ready of a command, the poll deadline (on the
  // engine's clock) and a local change. A poll tick polls the change feed,
  // drains the job queue and runs the deletion step; Resume and SyncNow poll
  // and drain only. `bell` wakes the loop: both channels ring it, and a test
  // that advances a manual clock rings it too.
  void run(CommandReceiver commands, LocalChangeReceiver local_changes,
           Doorbell bell = Doorbell()) const;
  // One poll of the change feed and a drain of the job queue; yields the
  // seconds to the next poll (the interval, or the back-off after a failure)
  // and updates `offline`.
  [[nodiscard]] std::uint64_t poll_cycle(backoff::PollBackoff& backoff,
                                         std::uint64_t interval_secs) const;
  // poll_changes with its outcome shown in `last_error`.
  [[nodiscard]] zavo_core::Result<void> poll_changes_silent() const;

  // ---- uploads (upload_job.cpp) ----
  // Sends a local file as a new item in `folder_ulid` or a new version of
  // `target_item_ulid`; yields the item that holds the content now, or
  // nothing when the path was skipped (a link, not a regular file). `stop`
  // abandons the server calls (the job queue passes the loop's token).
  [[nodiscard]] zavo_core::Result<std::optional<std::string>> upload_file(
      const std::filesystem::path& local_path, const std::optional<std::string>& target_item_ulid,
      const std::optional<std::string>& folder_ulid, std::stop_token stop = {}) const;
  // The same, asked for by the file-provider socket, outside the queue; the
  // running transfer is cleared afterwards either way.
  [[nodiscard]] zavo_core::Result<std::optional<std::string>> upload_now(
      const std::filesystem::path& local_path, const std::optional<std::string>& target_item_ulid,
      const std::optional<std::string>& folder_ulid) const;
  // Releases an item lock this engine took; errors are dropped.
  void unlock_item(const std::optional<std::string>& locked_item) const;

 private:
  struct Shared {
    const zavo_core::time::Clock* clock = nullptr;
    backoff::JitterSource jitter;
    std::mutex jitter_mutex;
    mutable std::shared_mutex settings_mutex;
    EngineSettings settings;
    std::mutex chunk_mutex;
    std::int64_t chunk_size = kInitialChunkSize;
    // Set while the last reconcile has failed.
    std::atomic<bool> reconcile_owed{false};
    std::mutex stop_mutex;
    std::stop_source loop_stop;
  };

  Engine(zavo_api::client::ApiClient api, zavo_state::store::Store store,
         std::shared_ptr<Shared> shared, CommandSender commands);

  // Asks the run loop's current work to stop / gives the loop a fresh token.
  void request_loop_stop() const;
  void renew_loop_stop() const;
  // The sync root, copied under the shared settings lock.
  [[nodiscard]] std::filesystem::path sync_root() const;
  // The directory an item of `folder_ulid` lives in: the folder's stored
  // path, or the sync root when the item has no folder, the folder has no
  // row, or its row has no path.
  [[nodiscard]] zavo_core::Result<std::filesystem::path> parent_directory(
      const std::optional<std::string>& folder_ulid) const;
  [[nodiscard]] zavo_core::Result<void> run_job(const JobKind& job) const;
  // One Upload job of the queue: upload_file under the loop's stop token.
  [[nodiscard]] zavo_core::Result<void> run_upload_job(const JobKind::Upload& job) const;
  // The end of an upload whose session the server merged: the item's row,
  // a conflict copy's conflict, and the kept session dropped once the row
  // is written.
  [[nodiscard]] zavo_core::Result<std::optional<std::string>> finish_upload(
      const zavo_api::records::UploadState& final_state, const std::string& session_key,
      const std::string& path_text, const std::string& checksum, std::int64_t size) const;
  // Moves an item's file from where its row has it to `new_path`, as the
  // engine's own change. Nothing happens when the paths are equal or no file
  // is at `old_path`; another file at `new_path` is refused. A failed rename
  // is logged and leaves the file where it was.
  [[nodiscard]] zavo_core::Result<void> move_item_file(std::string_view item_ulid,
                                                       const std::filesystem::path& old_path,
                                                       const std::filesystem::path& new_path) const;
  // Where an item's file is: `stored_path`, or the name it was parked under
  // in that folder to make room for another item's file.
  [[nodiscard]] std::filesystem::path item_file(std::string_view item_ulid,
                                                const std::filesystem::path& stored_path) const;
  // The key under which a file move notes the file's new place until the
  // item's row has followed.
  [[nodiscard]] static std::string moving_key(std::string_view item_ulid);
  [[nodiscard]] static std::filesystem::path parked_path(std::string_view item_ulid,
                                                         const std::filesystem::path& stored_path);
  // Makes room at `path` for `mover_ulid`'s file when the item whose file is
  // there is itself due to move or go: that file is parked in the same
  // folder, its row follows and its move is queued. False when the file
  // there must stay.
  [[nodiscard]] zavo_core::Result<bool> park_occupant(std::string_view mover_ulid,
                                                      const std::filesystem::path& path) const;
  // The local path a folder's row keeps when it belongs at `directory`:
  // the directory is made, and a directory the row had elsewhere (a folder
  // renamed or moved on the server) is renamed there with the stored paths
  // below it. A directory that cannot be moved keeps its path; no directory
  // gives an empty path.
  [[nodiscard]] zavo_core::Result<std::string> settle_folder_directory(
      std::string_view folder_ulid, const std::optional<std::filesystem::path>& directory) const;
  // Moves a local file that differs from the content last synced for the
  // item out of the way, to its clash-marked name in the same folder, and
  // records the conflict; yields the new path. Fails, touching nothing, when
  // the conflict cannot be recorded or no free name is found.
  [[nodiscard]] zavo_core::Result<std::filesystem::path> keep_local_copy(
      const std::filesystem::path& path, std::string_view item_ulid) const;
  // Removes the unfinished downloads of an item whose download has ended
  // for good, from every folder the item's download could have used.
  void drop_stranded_partials(std::string_view item_ulid,
                              const std::optional<zavo_api::records::Item>& item) const;
  // Removes the item's unfinished downloads from the folder of `old_path`
  // when the item now lives in another folder.
  void drop_partials_left_at(std::string_view item_ulid, const std::filesystem::path& old_path,
                             const std::filesystem::path& new_path) const;
  [[nodiscard]] zavo_core::Result<void> reconcile_tree() const;
  // One listed item during the reconcile: its row, with `directory` the
  // folder's local path, and the move or download it calls for.
  [[nodiscard]] zavo_core::Result<void> reconcile_item(
      const zavo_api::records::Item& item,
      const std::optional<std::filesystem::path>& directory) const;
  // The full resync after the server dropped the stored cursor.
  [[nodiscard]] zavo_core::Result<void> resync_after_cursor_gone() const;

  zavo_api::client::ApiClient api_;
  zavo_state::store::Store store_;
  std::shared_ptr<Shared> shared_;
  zavo_fs::watcher::IgnoreList ignore_;
  zavo_fs::watcher::IgnoreList own_removals_;
  SharedStatus status_;
  CommandSender commands_;
  safety::Safety safety_;
};

}  // namespace zavo_sync::engine
