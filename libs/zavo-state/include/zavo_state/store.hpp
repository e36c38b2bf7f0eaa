// The per-account state database: what the client knows of the remote tree
// (folders, items), its queue of pending work (jobs), open conflicts, folder
// decisions waiting for the user, kept upload sessions and a few named
// values (the change-feed cursor).
//
//   ZAVO_TRY(store, Store::open(path));
//   ZAVO_TRY_VOID(store.upsert_item(item));
//   ZAVO_TRY(job, store.next_job());
//
// Store is a cheap handle: copies share one pool of at most five SQLite
// connections in write-ahead-log mode, which lives as long as the last copy.
// Every operation blocks, is safe to call from any thread at the same time as
// any other, runs one statement (rewrite_path_prefix runs two) on a pooled
// connection, and returns its result or an ErrorChain whose root is a
// zavo_state::sqlite::SqliteError, or a BusyError (below). Nothing is
// retried. The database and its "-wal" and "-shm" files are the user's alone
// (0600, also when an earlier version left them wider). Called on its own, an
// operation is its own transaction: two concurrent next_job calls can yield
// the same job.
//
// Writes take turns. Every write (an operation that changes rows, or a
// Transaction from its start to its end) first takes the store's write turn,
// one at a time, first come first served: a write that finds it taken waits
// behind the writes that asked before it, so however fast another thread
// commits, it goes after at most those. It waits at most the busy timeout
// (5 s), and then fails with a BusyError ("state database busy: another
// write kept it for 5 s, so this write was not made") having changed
// nothing. Reads take no turn: they run beside the one writer and see the
// last commit. SQLite's own wait (5 s too) is left for a lock that another
// program holds, and its end is a BusyError as well, never SQLite's bare
// "database is locked". The turn is held while a write's statement runs, or
// from a Transaction's start to its end, and for nothing else; inside a
// Transaction the thread's operations use its turn and never wait for one.
//
// Writes grouped per page. A caller that writes many rows for one unit of
// work (the engine for one page of a listing or of the change feed) opens a
// Transaction; until it ends, every operation called on that thread runs
// inside it, on the one connection it holds, and the rows are committed
// together by commit(), or none of them when the scope ends without it or
// any call inside failed. Grouped, a page costs one commit instead of one per
// row: a small fraction of the time and of the bytes written to disk. The
// only difference a caller of the single operations can see is after a crash
// in the middle of a page: the page's rows are all missing, never some.
// Operations on other threads go on meanwhile on other connections: reads
// see the state before the scope, writes wait for its end in turn (at most
// the busy timeout, 5 s), so a scope must hold no network request.
//
// The log. Every 10,000 pages of log (about 40 MB) a thread of the store's
// own folds it into the database while the next write waits, so that the
// write after it starts the log over: the log stays near that size however
// fast pages are committed, where a checkpoint beside the writes never
// caught up and the log grew without end. A log left larger by a crash is
// folded in and cut to nothing when the store is opened next. Why so, as
// measured: src/checkpointer.hpp. Another program that writes the file
// needs a busy timeout of its own, as a checkpoint holds SQLite's lock.
//
// What survives (WAL mode, synchronous=NORMAL; see store_sql.hpp): after a
// crash of the process, every operation and every transaction that returned
// has been written to the log and is kept; one cut off in the middle is
// absent as a whole. After a power loss or an operating-system crash the
// file is intact (the log is synced at every checkpoint, before the database
// is written), but the commits since the last checkpoint may be lost, always
// in order and whole. The state is a copy of the server's and is fetched
// again; the change-feed cursor is committed with (or after) the rows it
// covers, never before, so a lost commit rolls the cursor back with its
// rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zavo_core/result.hpp"
#include "zavo_core/time.hpp"

namespace zavo_state::store {

using zavo_core::time::Timestamp;

// One known remote file (a row of `items`).
struct ItemRecord {
  std::string ulid;
  std::string name;
  std::optional<std::string> folder_ulid;
  std::string local_path;
  std::int64_t version_number = 0;
  std::optional<std::string> sha256;
  std::int64_t size = 0;
  std::int64_t mtime_unix = 0;
  std::optional<std::int64_t> locked_by_user_id;
  Timestamp updated_at;

  friend bool operator==(const ItemRecord&, const ItemRecord&) = default;
};

// One known remote folder (a row of `folders`).
struct FolderRecord {
  std::string ulid;
  std::string name;
  std::optional<std::string> parent_ulid;
  std::string local_path;

  friend bool operator==(const FolderRecord&, const FolderRecord&) = default;
};

// One queued job (a row of `jobs`, without its creation time). `state` is
// "pending", "done" or "failed"; `attempts` counts failed runs.
struct JobRecord {
  std::int64_t id = 0;
  std::string kind;
  std::string payload;
  std::string state;
  std::int64_t attempts = 0;
  Timestamp next_attempt_at;
  std::optional<std::string> last_error;

  friend bool operator==(const JobRecord&, const JobRecord&) = default;
};

// A new remote folder waiting for the user: `decision` is "pending", "sync"
// or "exclude".
struct FolderDecisionRecord {
  std::string folder_ulid;
  std::string name;
  std::int64_t size_bytes = 0;
  std::string decision;
  Timestamp created_at;

  friend bool operator==(const FolderDecisionRecord&, const FolderDecisionRecord&) = default;
};

// An open (not dismissed) conflict copy.
struct ConflictRecord {
  std::int64_t id = 0;
  std::string item_ulid;
  std::string name;
  std::optional<std::string> original_item_ulid;
  std::string local_path;
  Timestamp created_at;

  friend bool operator==(const ConflictRecord&, const ConflictRecord&) = default;
};

// A server upload session kept for resuming an interrupted upload.
struct UploadSessionRecord {
  std::string local_path;
  std::string upload_id;
  std::string sha256;
  Timestamp created_at;

  friend bool operator==(const UploadSessionRecord&, const UploadSessionRecord&) = default;
};

// The JSON the settings window receives: keys in field order, null for an
// absent original item, times in UTC ending in "Z".
void to_json(nlohmann::ordered_json& json, const ConflictRecord& record);
void to_json(nlohmann::ordered_json& json, const FolderDecisionRecord& record);

// The store's one written time form: "2024-01-02T03:04:05.500+00:00".
[[nodiscard]] std::string format_store_time(Timestamp t);
// Reads a stored time (any RFC 3339 offset) as UTC; text that does not parse
// yields `fallback`.
[[nodiscard]] Timestamp parse_store_time(std::string_view text, Timestamp fallback);

// The database stayed locked for the whole of the store's wait (the busy
// timeout, 5 s): another write of this store kept its turn that long, or
// another program kept SQLite's lock. The call changed nothing and may be
// tried again later.
struct BusyError {
  enum class Holder { AnotherWrite, AnotherProgram };
  Holder holder = Holder::AnotherWrite;
  std::chrono::milliseconds waited{0};

  // "state database busy: another write kept it for 5 s, so this write was
  // not made"; "state database busy: another program kept it locked for 5 s"
  [[nodiscard]] std::string text() const;
};

// What Store::open may be given instead of the defaults; tests set them
// lower so as not to write 40 MB of log or wait 5 s.
struct StoreLimits {
  // The log's size, in pages, at which it is folded into the database.
  int checkpoint_pages = 10'000;
  // How long a write waits for its turn, and any statement for a lock that
  // another program holds.
  std::chrono::milliseconds busy_timeout{5'000};
};

namespace detail {
class Pool;
struct OpenTransaction;
}  // namespace detail

// A group of store writes committed together (see above). Made by
// Store::transaction(), used on the thread that made it, and not nested
// (a second one on that thread is refused while the first is open). Ending
// the scope without a successful commit() rolls back every write in it.
class Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // Makes the writes durable as described above. Fails, rolling back, when
  // a call inside the scope failed or the commit itself fails; afterwards
  // the scope is closed either way.
  [[nodiscard]] zavo_core::Result<void> commit();

 private:
  friend class Store;
  explicit Transaction(std::unique_ptr<detail::OpenTransaction> open);

  std::unique_ptr<detail::OpenTransaction> open_;
};

class Store {
 public:
  // Opens (creating when missing, with its parent folders) the database at
  // `path` and brings its schema up. `clock` supplies "now" for the times the
  // store writes and must outlive every copy of the store. A log that a
  // crash left larger than its bound is folded in and cut to nothing first.
  [[nodiscard]] static zavo_core::Result<Store> open(
      const std::filesystem::path& path,
      const zavo_core::time::Clock& clock = zavo_core::time::system_clock(),
      const StoreLimits& limits = {});

  // Opens a scope in which this thread's store operations are committed
  // together; waits for its write turn (up to the busy timeout) while
  // another thread writes.
  [[nodiscard]] zavo_core::Result<Transaction> transaction() const;

  // Runs the schema; changes nothing on a database that has it all.
  [[nodiscard]] zavo_core::Result<void> migrate() const;

  // ---- named values ----
  [[nodiscard]] zavo_core::Result<std::optional<std::string>> get_kv(std::string_view key) const;
  [[nodiscard]] zavo_core::Result<void> set_kv(std::string_view key, std::string_view value) const;
  // The change-feed cursor: 0 when none is stored or the stored text is not
  // a decimal integer. A failed read is an error, never 0, so a passing lock
  // cannot rewind the change feed to its start.
  [[nodiscard]] zavo_core::Result<std::int64_t> get_cursor() const;
  [[nodiscard]] zavo_core::Result<void> set_cursor(std::int64_t cursor) const;

  // ---- folders ----
  [[nodiscard]] zavo_core::Result<void> upsert_folder(const FolderRecord& folder) const;
  [[nodiscard]] zavo_core::Result<std::optional<FolderRecord>> get_folder(
      std::string_view ulid) const;
  [[nodiscard]] zavo_core::Result<std::optional<FolderRecord>> get_folder_by_path(
      std::string_view local_path) const;
  // Every folder, in no defined order.
  [[nodiscard]] zavo_core::Result<std::vector<FolderRecord>> list_folders() const;
  [[nodiscard]] zavo_core::Result<void> delete_items_in_folder(std::string_view folder_ulid) const;
  [[nodiscard]] zavo_core::Result<void> delete_folder(std::string_view ulid) const;

  // ---- items ----
  [[nodiscard]] zavo_core::Result<void> upsert_item(const ItemRecord& item) const;
  [[nodiscard]] zavo_core::Result<std::optional<ItemRecord>> get_item(std::string_view ulid) const;
  [[nodiscard]] zavo_core::Result<std::optional<ItemRecord>> get_item_by_path(
      std::string_view local_path) const;
  // The first item whose path equals `local_path` when only the ASCII letters
  // A-Z are folded to lower case (other letters must match exactly).
  [[nodiscard]] zavo_core::Result<std::optional<ItemRecord>> find_item_by_path_ci(
      std::string_view local_path) const;
  [[nodiscard]] zavo_core::Result<void> delete_item(std::string_view ulid) const;
  // Every item, in no defined order.
  [[nodiscard]] zavo_core::Result<std::vector<ItemRecord>> list_items() const;
  // The items whose folder is `folder_ulid`, in no defined order.
  [[nodiscard]] zavo_core::Result<std::vector<ItemRecord>> list_items_in_folder(
      std::string_view folder_ulid) const;
  // How many items there are. Counted once per pool, then kept in step by
  // the item writes of this pool (upsert_item, delete_item,
  // delete_items_in_folder), so that reading it costs the same whatever
  // the size of the table: a method that adds or removes item rows must
  // keep the count too. Writes made to the file outside this pool are not
  // seen.
  [[nodiscard]] zavo_core::Result<std::int64_t> count_items() const;
  // Sets the item's path, name and folder, and its update time to now.
  [[nodiscard]] zavo_core::Result<void> move_item(
      std::string_view ulid, std::string_view new_local_path, std::string_view new_name,
      const std::optional<std::string>& new_folder_ulid) const;
  // After a local folder moved from `old_prefix` to `new_prefix`: every
  // folder, then every item, whose path is `old_prefix` or lies below it
  // (old prefix without trailing "/" + "/" + rest) gets `new_prefix` + the
  // rest of its path after the old prefix's characters. Matching is exact and
  // case-sensitive; "%" and "_" are plain characters. The two updates are not
  // one transaction: when the items update fails the folders have moved.
  [[nodiscard]] zavo_core::Result<void> rewrite_path_prefix(std::string_view old_prefix,
                                                            std::string_view new_prefix) const;

  // ---- jobs ----
  // Queues a job due at once; yields its id.
  [[nodiscard]] zavo_core::Result<std::int64_t> enqueue_job(std::string_view kind,
                                                            std::string_view payload) const;
  // The due pending job with the lowest id. Does not mark it taken.
  [[nodiscard]] zavo_core::Result<std::optional<JobRecord>> next_job() const;
  // The first `limit` of the due pending jobs, in the order next_job would
  // yield them one by one as each is completed.
  [[nodiscard]] zavo_core::Result<std::vector<JobRecord>> due_jobs(std::int64_t limit) const;
  // The payloads of the jobs of `kind` still pending, due or not, in no
  // defined order.
  [[nodiscard]] zavo_core::Result<std::vector<std::string>> pending_job_payloads(
      std::string_view kind) const;
  [[nodiscard]] zavo_core::Result<void> complete_job(std::int64_t id) const;
  // Counts one more failure and makes the job due again `delay_seconds` from
  // now; the tenth failure marks it "failed" for good.
  [[nodiscard]] zavo_core::Result<void> fail_job(std::int64_t id, std::string_view error_text,
                                                 std::int64_t delay_seconds) const;
  // At most `limit` jobs, newest first.
  [[nodiscard]] zavo_core::Result<std::vector<JobRecord>> recent_jobs(std::int64_t limit) const;

  // ---- folder decisions ----
  // Adds a decision row; an existing row for the folder stays as it is.
  [[nodiscard]] zavo_core::Result<void> insert_folder_decision(std::string_view folder_ulid,
                                                               std::string_view name,
                                                               std::int64_t size_bytes,
                                                               std::string_view decision) const;
  [[nodiscard]] zavo_core::Result<void> set_folder_decision(std::string_view folder_ulid,
                                                            std::string_view decision) const;
  [[nodiscard]] zavo_core::Result<std::optional<std::string>> get_folder_decision(
      std::string_view folder_ulid) const;
  // Decisions still "pending", newest first.
  [[nodiscard]] zavo_core::Result<std::vector<FolderDecisionRecord>> list_pending_folder_decisions()
      const;

  // ---- conflicts ----
  // Records a conflict copy; a second one for the same item keeps the first.
  [[nodiscard]] zavo_core::Result<void> insert_conflict(
      std::string_view item_ulid, std::string_view name,
      const std::optional<std::string>& original_item_ulid, std::string_view local_path) const;
  // Conflicts not dismissed, highest id first.
  [[nodiscard]] zavo_core::Result<std::vector<ConflictRecord>> list_open_conflicts() const;
  [[nodiscard]] zavo_core::Result<void> dismiss_conflict(std::int64_t id) const;

  // ---- upload sessions ----
  [[nodiscard]] zavo_core::Result<std::optional<UploadSessionRecord>> get_upload_session(
      std::string_view local_path) const;
  [[nodiscard]] zavo_core::Result<void> save_upload_session(
      const UploadSessionRecord& session) const;
  [[nodiscard]] zavo_core::Result<void> delete_upload_session(std::string_view local_path) const;

 private:
  explicit Store(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace zavo_state::store
