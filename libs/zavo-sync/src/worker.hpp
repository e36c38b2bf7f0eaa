// The run loop's side of an engine: the job steps (polling the change feed,
// the queue's jobs, local changes, the initial reconcile, the deletion step)
// over the parts that the engine's handle shares.
//
// Engine::run makes one worker and owns it for the loop's whole life; its
// steps run strictly one after another on the loop's thread, and its
// non-const methods are the ones that change files, rows or the engine's
// state. upload_now borrows a worker of its own for an upload outside the
// queue. This header is private to the library; the library's own tests and
// benchmark build a worker from an engine to drive single steps.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zavo_core/blocking_pool.hpp"
#include "zavo_sync/engine.hpp"

namespace zavo_sync::detail {
class ListingAhead;
}  // namespace zavo_sync::detail

namespace zavo_sync::engine {

// What every copy of one engine shares besides its handles.
struct Engine::Shared {
  const zavo_core::time::Clock* clock = nullptr;
  backoff::JitterSource jitter;
  std::mutex jitter_mutex;
  mutable std::shared_mutex settings_mutex;
  EngineSettings settings;
  // The mappings the folders on disk were last placed by (under
  // settings_mutex): when the settings' mappings differ, the next poll
  // places the folders again.
  std::vector<EngineMapping> placed_mappings;
  std::mutex chunk_mutex;
  std::int64_t chunk_size = kInitialChunkSize;
  // Set while the last reconcile has failed.
  std::atomic<bool> reconcile_owed{false};
  std::mutex stop_mutex;
  std::stop_source loop_stop;
  // Where the steps' requests run ahead of their writes (fetch_ahead.hpp).
  std::unique_ptr<zavo_core::BlockingPool> request_workers;
};

class EngineWorker {
 public:
  explicit EngineWorker(const Engine& engine);

  // ---- parts (shared with the engine's handle) ----
  [[nodiscard]] const Engine& engine() const { return engine_; }
  [[nodiscard]] const zavo_api::client::ApiClient& api() const { return api_; }
  [[nodiscard]] const zavo_state::store::Store& store() const { return store_; }
  [[nodiscard]] const zavo_fs::watcher::IgnoreList& ignore() const { return ignore_; }
  // Paths the engine itself has just removed or renamed away: a local
  // removal or rename reported there is the engine's own echo and never
  // reaches the server.
  [[nodiscard]] const zavo_fs::watcher::IgnoreList& own_removals() const { return own_removals_; }
  [[nodiscard]] const safety::Safety& safety() const { return safety_; }
  [[nodiscard]] const zavo_core::time::Clock& clock() const { return *shared_->clock; }
  [[nodiscard]] zavo_core::BlockingPool& request_workers() const {
    return *shared_->request_workers;
  }
  // One jitter value in [0, 1].
  [[nodiscard]] double jitter();
  [[nodiscard]] EngineSettings settings() const { return engine_.settings(); }
  [[nodiscard]] bool is_paused() const { return engine_.is_paused(); }
  // Handle calls the steps make.
  [[nodiscard]] zavo_core::Result<std::int64_t> enqueue(const JobKind& job) const {
    return engine_.enqueue(job);
  }
  void refresh_conflict_count() const { engine_.refresh_conflict_count(); }
  void refresh_folder_decision_count() const { engine_.refresh_folder_decision_count(); }

  // ---- upload chunk size ----
  [[nodiscard]] std::int64_t chunk_size() const;
  void set_chunk_size(std::int64_t bytes);
  // Replaces the chunk size by `next(current)` under the chunk-size mutex.
  void adjust_chunk_size(const std::function<std::int64_t(std::int64_t)>& next);

  // ---- the loop's stop token ----
  // pause() and shutdown() on the handle request a stop, so the listing,
  // download or upload in progress ends within a second instead of running
  // to its end; the loop takes a fresh token when it has handled the Pause.
  // Work ended this way is not a failure: its job stays due, unchanged, and
  // runs again later.
  [[nodiscard]] std::stop_token loop_stop() const;
  // Whether the run loop's current work was asked to stop.
  [[nodiscard]] bool stopping() const { return loop_stop().stop_requested(); }
  // Gives the loop a fresh token once a requested stop has been handled.
  void renew_loop_stop();

  // ---- status ----
  void begin_transfer(std::string name, std::string direction, std::int64_t done_bytes,
                      std::int64_t total_bytes);
  void add_transferred(std::int64_t bytes);
  void end_transfer();
  void set_last_error(std::optional<std::string> text);
  // The live record, for updates of several fields at once.
  [[nodiscard]] SharedStatus& status_record() { return status_; }

  // ---- the job queue ----
  // Runs every due job, one after another, until none is due. Never fails;
  // a job's failure is recorded on its row and retried later. Moves and
  // deletions that only change rows are taken in batches (job_batch.cpp):
  // their requests first, then their rows and completions committed
  // together.
  void drain_jobs();

  // ---- job handlers ----
  // Carries a server-side rename or move over to the local file and row. A
  // file in the way whose own item is leaving is parked under a name of its
  // own first (a name swap on the server), and follows by its own move.
  [[nodiscard]] zavo_core::Result<void> apply_move(std::string_view item_ulid);
  // apply_move's local part, for the server's record of the item.
  [[nodiscard]] zavo_core::Result<void> place_moved_item(const zavo_api::records::Item& item);
  // Removes the local file and row of an item deleted on the server.
  [[nodiscard]] zavo_core::Result<void> apply_delete(std::string_view item_ulid);
  // Brings the folders table in line with the server's whole folder tree:
  // new folders get their directory by the reconcile's rule, renamed and
  // moved ones have theirs renamed (with the stored paths below), and a
  // vanished folder's items go as a server deletion of each would.
  // `folder_ulid` (the folder whose change caused it) is only logged.
  [[nodiscard]] zavo_core::Result<void> do_refresh_folder(
      const std::optional<std::string>& folder_ulid);
  // Fetches an item's current content into the sync root, resuming a partial
  // download of the same version.
  [[nodiscard]] zavo_core::Result<void> do_download(std::string_view item_ulid);

  // ---- deletion step (safety_step.cpp) ----
  // Sends the held local deletions that the safety releases; a blocked pass
  // is logged and shown in `last_error`. The status gets a fresh copy of the
  // safety's state either way.
  void process_pending_deletes_silent();
  // The same without the reporting: nothing, or the text that blocked.
  [[nodiscard]] std::optional<std::string> process_pending_deletes();

  // ---- local changes (fs_events.cpp) ----
  // Turns one local change into work for the server: an upload job, a held
  // deletion, or a rename on the server with the stored paths brought along.
  // Failures are logged or dropped.
  void on_fs_event(const LocalChange& change);
  // The folder whose stored local path is the parent directory of `path`.
  [[nodiscard]] std::optional<std::string> folder_for_path(const std::filesystem::path& path) const;

  // ---- change polling (poll.cpp) ----
  // Reads one page of the change feed from the stored cursor, handles each
  // change and stores the page's next cursor when the page held changes. A
  // cursor the server no longer keeps runs the full resync (success when
  // the resync succeeds); a refused token pauses the engine with a sign-in
  // message in its status and counts as success.
  [[nodiscard]] zavo_core::Result<void> poll_changes();
  // The server's records of the items whose rows a page's content changes
  // refresh, fetched before the page's transaction opens so that it holds
  // no request; an item gone from the server maps to nothing. A content
  // change whose item is missing here is a download (mirrored contents).
  using FetchedItems = std::map<std::string, std::optional<zavo_api::records::Item>, std::less<>>;
  // Queues the job one change calls for, or refreshes the item's row:
  // fetch_for_events (requests, outside the page's transaction), then
  // apply_event (store calls only).
  [[nodiscard]] zavo_core::Result<void> handle_event(const zavo_api::records::ChangeEvent& change);
  // The items whose rows `changes` refresh, several requests at once; the
  // first failure in the changes' order fails it.
  [[nodiscard]] zavo_core::Result<void> fetch_for_events(
      std::span<const zavo_api::records::ChangeEvent> changes, FetchedItems& fetched);
  [[nodiscard]] zavo_core::Result<void> apply_event(const zavo_api::records::ChangeEvent& change,
                                                    const FetchedItems& fetched);
  // Stores the server's current metadata of an item; touches no file.
  [[nodiscard]] zavo_core::Result<void> refresh_item(const zavo_api::records::Item& item);
  // Checks every stored item against the server in batches and removes the
  // ones it no longer has; refuses when the reply looks incomplete.
  [[nodiscard]] zavo_core::Result<std::size_t> evict_stale_items_via_batch();

  // ---- folder decisions (decisions.cpp) ----
  // Whether the items of a folder may be downloaded now; a large folder the
  // engine has never seen gets a "pending" decision and waits for the user.
  [[nodiscard]] bool folder_cleared_for_mirror(std::string_view folder_ulid);

  // ---- initial reconcile (reconcile.cpp) ----
  // Rebuilds folders, items and local folders from the server's tree. A
  // stored cursor stays, so the polls that follow still carry over the
  // moves and deletions made while the engine was not running; without one
  // (a new account, a resync) the feed's current cursor is taken. Until a
  // reconcile has succeeded, every poll repeats it instead of reading the
  // feed: changes must not be applied to folders that have no local path.
  [[nodiscard]] zavo_core::Result<void> initial_reconcile();

  // ---- mapping changes (mapping_change.cpp) ----
  // When the mappings differ from those the folders were last placed by,
  // places every folder the new ones reach where the reconcile would: its
  // items' files move there (a folder reached for the first time has its
  // items listed), and a directory left behind is removed when empty. A
  // folder no longer reached keeps its directory and files. Fails only when
  // the folder tree cannot be read (the next poll tries again).
  [[nodiscard]] zavo_core::Result<void> follow_mapping_change();
  // Records the mappings the folders are now placed by.
  void note_placed_mappings(std::vector<EngineMapping> mappings);

  // ---- run loop (run_loop.cpp) ----
  // Engine::run's loop, over this worker.
  void run(CommandReceiver commands, LocalChangeReceiver local_changes, Doorbell bell);
  // One poll of the change feed and a drain of the job queue; yields the
  // seconds to the next poll (the interval, or the back-off after a failure)
  // and updates `offline`.
  [[nodiscard]] std::uint64_t poll_cycle(backoff::PollBackoff& backoff,
                                         std::uint64_t interval_secs);
  // poll_changes with its outcome shown in `last_error`.
  [[nodiscard]] zavo_core::Result<void> poll_changes_silent();

  // ---- uploads (upload_job.cpp) ----
  // Sends a local file as a new item in `folder_ulid` or a new version of
  // `target_item_ulid`; yields the item that holds the content now, or
  // nothing when the path was skipped (a link, not a regular file). `stop`
  // abandons the server calls (the job queue passes the loop's token).
  [[nodiscard]] zavo_core::Result<std::optional<std::string>> upload_file(
      const std::filesystem::path& local_path, const std::optional<std::string>& target_item_ulid,
      const std::optional<std::string>& folder_ulid, std::stop_token stop = {});
  // The same for the open regular file `fd`, from which every byte is read;
  // `local_path` only names it (the last component is the item's name).
  [[nodiscard]] zavo_core::Result<std::optional<std::string>> upload_open_file(
      int fd, const std::filesystem::path& local_path,
      const std::optional<std::string>& target_item_ulid,
      const std::optional<std::string>& folder_ulid, std::stop_token stop = {});
  // Releases an item lock this engine took; errors are dropped.
  void unlock_item(const std::optional<std::string>& locked_item);

  // ---- steps shared by the jobs ----
  // The sync root, copied under the shared settings lock.
  [[nodiscard]] std::filesystem::path sync_root() const;
  // The directory an item of `folder_ulid` lives in: the folder's stored
  // path, or the sync root when the item has no folder, the folder has no
  // row, or its row has no path.
  [[nodiscard]] zavo_core::Result<std::filesystem::path> parent_directory(
      const std::optional<std::string>& folder_ulid) const;
  // Moves an item's file from where its row has it to `new_path`, as the
  // engine's own change. Nothing happens when the paths are equal or no file
  // is at `old_path`; another file at `new_path` is refused. A failed rename
  // is logged and leaves the file where it was.
  [[nodiscard]] zavo_core::Result<void> move_item_file(std::string_view item_ulid,
                                                       const std::filesystem::path& old_path,
                                                       const std::filesystem::path& new_path);
  // The same, with both paths checked against `roots` instead of the
  // current settings' roots (a mapping change moves files out of a root
  // that is no longer one).
  [[nodiscard]] zavo_core::Result<void> move_item_file(
      std::string_view item_ulid, const std::filesystem::path& old_path,
      const std::filesystem::path& new_path, const std::vector<std::filesystem::path>& roots);
  // Where an item's file is: `stored_path`, or the name it was parked under
  // in that folder to make room for another item's file.
  [[nodiscard]] std::filesystem::path item_file(std::string_view item_ulid,
                                                const std::filesystem::path& stored_path) const;
  // The local path a folder's row keeps when it belongs at `directory`:
  // the directory is made, and a directory the row had elsewhere (a folder
  // renamed or moved on the server) is renamed there with the stored paths
  // below it. A directory that cannot be moved keeps its path; no directory
  // gives an empty path.
  [[nodiscard]] zavo_core::Result<std::string> settle_folder_directory(
      std::string_view folder_ulid, const std::optional<std::filesystem::path>& directory);
  // Moves a local file that differs from the content last synced for the
  // item out of the way, to its clash-marked name in the same folder, and
  // records the conflict; yields the new path. Fails, touching nothing, when
  // the conflict cannot be recorded or no free name is found.
  [[nodiscard]] zavo_core::Result<std::filesystem::path> keep_local_copy(
      const std::filesystem::path& path, std::string_view item_ulid);
  // keep_local_copy's three steps, for a caller that records several
  // conflicts together before moving any file: the free marked name beside
  // `path`, the conflict's row, and the move (refresh_conflict_count after).
  [[nodiscard]] zavo_core::Result<std::filesystem::path> kept_copy_place(
      const std::filesystem::path& path, std::string_view item_ulid) const;
  [[nodiscard]] zavo_core::Result<void> record_kept_copy(const std::filesystem::path& kept,
                                                         std::string_view item_ulid) const;
  [[nodiscard]] zavo_core::Result<void> move_kept_copy(const std::filesystem::path& path,
                                                       const std::filesystem::path& kept,
                                                       std::string_view item_ulid);
  // Removes the unfinished downloads of an item whose download has ended
  // for good, from every folder the item's download could have used.
  void drop_stranded_partials(std::string_view item_ulid,
                              const std::optional<zavo_api::records::Item>& item);
  // Removes the item's unfinished downloads from the folder of `old_path`
  // when the item now lives in another folder.
  void drop_partials_left_at(std::string_view item_ulid, const std::filesystem::path& old_path,
                             const std::filesystem::path& new_path);
  // Whether a reconcile is owed (the last one failed); set and cleared by
  // the reconcile.
  [[nodiscard]] std::atomic<bool>& reconcile_owed() { return shared_->reconcile_owed; }

 private:
  // ---- the drain's steps (queue.cpp, job_batch.cpp) ----
  // When the drain last counted the items, and whether jobs have succeeded
  // since.
  struct DrainTally {
    zavo_core::time::Timestamp counted_at;
    bool count_behind = false;
  };
  // A move or deletion of a batch with what its requests brought: for a
  // move, the server's record of the item or the request's error.
  struct BatchedJob {
    const zavo_state::store::JobRecord* record = nullptr;
    JobKind kind;
    std::optional<zavo_core::Result<zavo_api::records::Item>> item;
  };
  void recount_items(DrainTally& tally);
  // A job succeeded: the sync time, and the item count at most once per
  // interval.
  void note_job_done(DrainTally& tally);
  // Runs one job from its row to its recorded outcome; false ends the drain.
  [[nodiscard]] bool run_single_job(const zavo_state::store::JobRecord& job, DrainTally& tally);
  // Records a finished job's outcome (its row, the status, the transfer);
  // false ends the drain: the job was interrupted by a stop, or its row
  // could not be updated.
  // `kind` is null when the payload did not read.
  [[nodiscard]] bool settle_job(const zavo_state::store::JobRecord& job, const JobKind* kind,
                                const zavo_core::Result<void>& outcome, DrainTally& tally);
  // complete_job or fail_job for the outcome, with the failure's log line
  // and the end of a download that has failed for good.
  [[nodiscard]] zavo_core::Result<void> record_job_outcome(const zavo_state::store::JobRecord& job,
                                                           const JobKind* kind,
                                                           const zavo_core::Result<void>& outcome);
  // The moves and deletions at the head of `due` (nothing when it starts
  // with another job or with a payload that does not read).
  [[nodiscard]] static std::vector<BatchedJob> leading_batch(
      const std::vector<zavo_state::store::JobRecord>& due);
  // Runs a batch from leading_batch; false ends the drain.
  [[nodiscard]] bool run_job_batch(std::vector<BatchedJob> batch, DrainTally& tally);
  // The batch's requests, in order, before any transaction; drops the jobs
  // from the first whose request a stop cut short (they stay due).
  void fetch_batch(std::vector<BatchedJob>& batch);
  // Where a batch goes on: at `next`, which runs alone first when `alone`.
  struct BatchStep {
    std::size_t next = 0;
    bool alone = false;
  };
  // Runs the jobs from `start` on in one transaction up to the first that
  // has a file to move or remove (which then runs alone); nothing when the
  // drain ends.
  [[nodiscard]] std::optional<BatchStep> apply_batch_rows(const std::vector<BatchedJob>& batch,
                                                          std::size_t start, DrainTally& tally);
  [[nodiscard]] zavo_core::Result<void> apply_batched(const BatchedJob& job);
  [[nodiscard]] bool run_batched_alone(const BatchedJob& job, DrainTally& tally);
  // Called where a move or deletion is about to touch its file, before it
  // writes any row: inside a job batch (rows_only_) it fails and sets
  // file_step_waiting_, and the job runs alone after the batch's commit.
  [[nodiscard]] zavo_core::Result<void> refuse_file_step_in_batch(std::string_view item_ulid);
  [[nodiscard]] zavo_core::Result<void> run_job(const JobKind& job);
  // One Upload job of the queue: upload_file under the loop's stop token.
  [[nodiscard]] zavo_core::Result<void> run_upload_job(const JobKind::Upload& job);
  // The end of an upload whose session the server merged: the item's row,
  // a conflict copy's conflict, and the kept session dropped once the row
  // is written.
  [[nodiscard]] zavo_core::Result<std::optional<std::string>> finish_upload(
      const zavo_api::records::UploadState& final_state, const std::string& session_key,
      const std::string& path_text, const std::string& checksum, std::int64_t size);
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
                                                      const std::filesystem::path& path);
  [[nodiscard]] zavo_core::Result<void> reconcile_tree();
  // What a server deletion of an item does to its local file, decided
  // (the file read and hashed) before any row is written.
  struct LocalRemoval {
    std::string item_ulid;
    std::filesystem::path path;  // where the item's file is; empty when never placed
    bool file = false;           // a file (or link) stands there
    bool keep = false;           // ... whose content differs from the last synced
    std::filesystem::path kept;  // the kept copy's place, once chosen
  };
  [[nodiscard]] zavo_core::Result<LocalRemoval> plan_local_removal(
      const zavo_state::store::ItemRecord& stored);
  // Moves a kept file aside (its conflict recorded already) or removes the
  // engine's own copy, and the item's unfinished downloads beside it.
  [[nodiscard]] zavo_core::Result<void> carry_out_removal(const LocalRemoval& removal);
  // The folder refresh's end: the items of folders the server no longer
  // has go as server deletions would, then their directories when empty,
  // then their rows.
  [[nodiscard]] zavo_core::Result<void> clear_vanished_folders(
      std::vector<zavo_state::store::FolderRecord> vanished);
  // One reached folder placed at `directory` after a mapping change; yields
  // the directory it had before when its items were moved out of it.
  [[nodiscard]] zavo_core::Result<std::optional<std::filesystem::path>> place_folder_again(
      const std::string& folder_ulid, const std::string& name,
      const std::optional<std::string>& parent_ulid, const std::filesystem::path& directory,
      const std::vector<std::filesystem::path>& roots);
  [[nodiscard]] zavo_core::Result<void> move_folder_items(
      const std::string& folder_ulid, const std::filesystem::path& directory,
      const std::vector<std::filesystem::path>& roots);
  void remove_left_behind(std::vector<std::filesystem::path> directories,
                          const std::vector<std::filesystem::path>& roots,
                          const EngineSettings& now);
  // The pages `listing` brings for the folder at `index`, each page's rows
  // committed together; a folder the server refuses to list is skipped.
  [[nodiscard]] zavo_core::Result<void> write_listed_folder(
      zavo_sync::detail::ListingAhead& listing, std::size_t index, const std::string& folder_ulid,
      const std::optional<std::filesystem::path>& directory);
  // One listed item during the reconcile: its row, with `directory` the
  // folder's local path, and the move or download it calls for.
  [[nodiscard]] zavo_core::Result<void> reconcile_item(
      const zavo_api::records::Item& item, const std::optional<std::filesystem::path>& directory);
  // Whether a Download of the item is pending already (queued by an earlier
  // start whose downloads had not all finished); notes the one the caller
  // queues when not. The pending ones are read once per reconcile.
  [[nodiscard]] zavo_core::Result<bool> download_pending(const std::string& item_ulid);
  // The full resync after the server dropped the stored cursor.
  [[nodiscard]] zavo_core::Result<void> resync_after_cursor_gone();

  Engine engine_;
  // The engine's parts, under the names the steps use.
  zavo_api::client::ApiClient api_;
  zavo_state::store::Store store_;
  std::shared_ptr<Engine::Shared> shared_;
  zavo_fs::watcher::IgnoreList ignore_;
  zavo_fs::watcher::IgnoreList own_removals_;
  SharedStatus status_;
  safety::Safety safety_;
  // Set while a job batch's transaction is open: a file step then refuses
  // (its note must be durable before the file moves).
  bool rows_only_ = false;
  bool file_step_waiting_ = false;
  // The server's records of the items the last polled page moved, fetched
  // while that page's rows were written, for the drain that follows; the
  // drain uses each at most once and forgets the rest when it ends.
  std::map<std::string, zavo_api::records::Item, std::less<>> moved_ahead_;
  // The items with a pending Download, during a reconcile with contents
  // mirrored (download_pending); read anew by every reconcile.
  std::optional<std::set<std::string, std::less<>>> pending_downloads_;
};

}  // namespace zavo_sync::engine
