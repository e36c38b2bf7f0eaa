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
// The handle is a reference to one engine: copies share every part (the
// settings and the status record, each behind a reader-writer lock held only
// for short sections, never across I/O; the command channel; the job queue;
// the deletion safety). Every method may be called from any thread. Like a
// shared pointer, the handle is `const` throughout: no method changes the
// handle itself, while the commands, the settings and status updates and the
// queue entry points change the engine it refers to, each under its own lock
// or through the command channel. The job steps (polling, the queue's jobs,
// local changes, reconcile), which change files and rows, are not part of
// the handle: the run loop owns them on a worker of its own, runs them
// strictly one after another, and only there are they non-const.
//
// Index writes are grouped per page: what one page of the reconcile's item
// listing, of the change feed or of a folder refresh brings (rows, the jobs
// it queues, the feed's cursor past it) is written in one store transaction,
// whose requests are all made before it opens. A page costs one commit
// instead of one per row; an item row is rewritten with its update time
// even when nothing else changed (a peer sharing the database may read it),
// so a start over an unchanged tree costs one commit per page. A crash or a
// failed write half-way loses that page alone,
// and the next poll or reconcile brings it again; the cursor never moves
// past a page whose rows were not committed. The job queue does the same for
// the server moves and deletions it takes together: their requests first,
// then their rows and their completions in one transaction. A job with a
// file to move or remove runs on its own, as every job did before, since its
// file's new place must be on disk before the file moves. A crash loses at
// most such a batch, whose jobs stay due and run again. A folder refresh
// that finds folders gone from the server reads their items' files first,
// commits the conflicts of the local copies it keeps aside, then moves and
// removes the files, and removes the rows last.
//
// Requests run ahead of the writes on the engine's request workers, a
// blocking pool of its own whose threads outlive the steps they serve (idle
// ones end after minutes), never on threads started per page or per call:
// creating and joining threads is cheap on an idle machine and slow on a
// busy one. Ahead of the writes go only the requests whose overlap pays
// whatever the network: the reconcile's next item page is listed while the
// page before is written, and the records a feed page's moves need are
// fetched while that page's rows are written. A feed page's item records
// and a job batch's are needed before anything is written, so the run
// loop's worker requests them itself, one after the other while they come
// back quickly (on loopback or a near server several at once only add
// hand-offs between threads), and with up to four in flight once one of
// them waits on the network (5 ms or more). Whoever waits for answers makes
// the requests no worker has begun, so a busy pool means fewer requests at
// once, never a stall. The store calls stay on the run loop's worker, in the
// same order as before.
//
// Time and randomness come from the EngineEnvironment, so tests drive a
// ManualClock and a fixed jitter instead of sleeping.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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

class EngineWorker;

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
  [[nodiscard]] const safety::Safety& safety() const { return safety_; }
  [[nodiscard]] const zavo_core::time::Clock& clock() const;

  // ---- settings ----
  // A copy taken under the shared lock.
  [[nodiscard]] EngineSettings settings() const;
  // Runs `change` under the exclusive lock (keep it short; no I/O).
  void update_settings(const std::function<void(EngineSettings&)>& change) const;

  // ---- commands ----
  // Sets `paused` and queues the command under the status write lock, so no
  // reader sees the flag before the command is queued. A loop that has ended
  // drops the command silently. pause() and shutdown() also ask the loop's
  // current listing, download or upload to stop within a second; work ended
  // this way is not a failure: its job stays due and runs again later.
  void pause() const;
  void resume() const;
  void sync_now() const;
  void shutdown() const;
  [[nodiscard]] bool is_paused() const;

  // ---- status ----
  [[nodiscard]] SyncStatus status() const;
  void set_last_error(std::optional<std::string> text) const;
  // Recount open conflicts / pending folder decisions; a failed query
  // leaves the old count.
  void refresh_conflict_count() const;
  void refresh_folder_decision_count() const;

  // ---- queue entry points ----
  // Queues `job`, due at once; yields the row's id.
  [[nodiscard]] zavo_core::Result<std::int64_t> enqueue(const JobKind& job) const;
  // The user's "sync" for a folder held back by its size: stores it, queues
  // a download of every item of the folder and asks the run loop for a sync.
  [[nodiscard]] zavo_core::Result<void> approve_folder(std::string_view folder_ulid) const;
  // The user's "exclude": stores it; nothing is queued or touched.
  [[nodiscard]] zavo_core::Result<void> exclude_folder(std::string_view folder_ulid) const;
  // Sends a local file as a new item in `folder_ulid` or a new version of
  // `target_item_ulid`, asked for by the file-provider socket outside the
  // queue; yields the item that holds the content now, or nothing when the
  // path was skipped (a link, not a regular file). The running transfer is
  // cleared afterwards either way.
  [[nodiscard]] zavo_core::Result<std::optional<std::string>> upload_now(
      const std::filesystem::path& local_path, const std::optional<std::string>& target_item_ulid,
      const std::optional<std::string>& folder_ulid) const;
  // The same for a regular file the caller has opened and checked: its
  // checksum and every chunk are read from `content` alone (the caller keeps
  // it open until this returns), and `named_as` only names the upload (its
  // last component is the new item's name) and is never opened, so no file
  // put under that name meanwhile is read or sent.
  [[nodiscard]] zavo_core::Result<std::optional<std::string>> upload_now(
      int content, const std::filesystem::path& named_as,
      const std::optional<std::string>& target_item_ulid,
      const std::optional<std::string>& folder_ulid) const;

  // ---- run loop ----
  // The account's synchronisation, in sequence, until Shutdown or until
  // every command sender is gone: the initial reconcile, then one step at a
  // time for the first ready of a command, the poll deadline (on the
  // engine's clock) and a local change. A poll tick polls the change feed,
  // drains the job queue and runs the deletion step; Resume and SyncNow poll
  // and drain only. `bell` wakes the loop: both channels ring it, and a test
  // that advances a manual clock rings it too. Call it once per engine.
  void run(CommandReceiver commands, LocalChangeReceiver local_changes,
           Doorbell bell = Doorbell()) const;

 private:
  friend class EngineWorker;
  struct Shared;

  Engine(zavo_api::client::ApiClient api, zavo_state::store::Store store,
         std::shared_ptr<Shared> shared, CommandSender commands);

  // Asks the run loop's current work to stop.
  void request_loop_stop() const;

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
