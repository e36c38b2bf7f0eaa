#include "zavo_state/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "checkpointer.hpp"
#include "write_turns.hpp"
#include "zavo_fs/private_dir.hpp"
#include "zavo_state/sqlite.hpp"
#include "zavo_state/store_sql.hpp"

namespace zavo_state::store {

namespace fs = std::filesystem;
using detail::Checkpointer;
using detail::WriteTurn;
using detail::WriteTurns;
using sqlite::Connection;
using sqlite::SqliteError;
using sqlite::Statement;
using sqlite::StatementUse;
using zavo_core::ErrorChain;
using zavo_core::fail;
using zavo_core::Result;
using zavo_core::time::Clock;
using namespace sql;

namespace {

constexpr int kMaxConnections = 5;

static_assert(StoreLimits{}.checkpoint_pages == kCheckpointPages);
static_assert(StoreLimits{}.busy_timeout == kBusyTimeout);

std::string duration_text(std::chrono::milliseconds waited) {
  if (waited.count() % 1000 == 0) return std::to_string(waited.count() / 1000) + " s";
  return std::to_string(waited.count()) + " ms";
}

}  // namespace

std::string BusyError::text() const {
  if (holder == Holder::AnotherWrite) {
    return "state database busy: another write kept it for " + duration_text(waited) +
           ", so this write was not made";
  }
  return "state database busy: another program kept it locked for " + duration_text(waited);
}

// ---- times and JSON ----

std::string format_store_time(Timestamp t) {
  return zavo_core::time::format_rfc3339(t, zavo_core::time::UtcSuffix::PlusZero);
}

Timestamp parse_store_time(std::string_view text, Timestamp fallback) {
  return zavo_core::time::parse_rfc3339(text).value_or(fallback);
}

namespace {
std::string json_time(Timestamp t) {
  return zavo_core::time::format_rfc3339(t, zavo_core::time::UtcSuffix::Z);
}
}  // namespace

void to_json(nlohmann::ordered_json& json, const ConflictRecord& record) {
  json = nlohmann::ordered_json::object();
  json["id"] = record.id;
  json["item_ulid"] = record.item_ulid;
  json["name"] = record.name;
  json["original_item_ulid"] = record.original_item_ulid
                                   ? nlohmann::ordered_json(*record.original_item_ulid)
                                   : nlohmann::ordered_json(nullptr);
  json["local_path"] = record.local_path;
  json["created_at"] = json_time(record.created_at);
}

void to_json(nlohmann::ordered_json& json, const FolderDecisionRecord& record) {
  json = nlohmann::ordered_json::object();
  json["folder_ulid"] = record.folder_ulid;
  json["name"] = record.name;
  json["size_bytes"] = record.size_bytes;
  json["decision"] = record.decision;
  json["created_at"] = json_time(record.created_at);
}

// ---- the pool ----

namespace detail {

class Pool;

// An open Transaction: its connection, pinned to the thread that opened it,
// and what its writes did to the item count, applied when it commits.
struct OpenTransaction {
  std::shared_ptr<Pool> pool;
  // Held from before BEGIN until the connection is back: nothing else of
  // this store writes meanwhile.
  WriteTurn turn;
  std::unique_ptr<Connection> connection;
  std::thread::id owner;
  // Held from BEGIN to the end, so that item writes and counts on other
  // threads wait for the commit instead of counting rows twice.
  std::unique_lock<std::mutex> counting;
  std::int64_t items_added = 0;  // negative: removed
  bool failed = false;

  ~OpenTransaction();
  [[nodiscard]] Result<void> commit();
};

// One connection taken from the pool (back when the lease ends), or the
// connection of this thread's open transaction.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Connection> connection)
      : pool_(pool), owned_(std::move(connection)), connection_(owned_.get()) {}
  explicit Lease(OpenTransaction* transaction)
      : connection_(transaction->connection.get()), transaction_(transaction) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Connection* operator->() const { return connection_; }
  Connection& operator*() const { return *connection_; }
  [[nodiscard]] OpenTransaction* transaction() const { return transaction_; }
  // The connection itself, out of the pool's keeping (not for a transaction's).
  [[nodiscard]] std::unique_ptr<Connection> release() { return std::move(owned_); }
  void hold(WriteTurn turn) { turn_ = std::move(turn); }
  [[nodiscard]] WriteTurn release_turn() { return std::move(turn_); }

  // Passes `result` on, a lock that stayed taken as a BusyError; a failure
  // inside a transaction fails the whole of it.
  template <class T>
  Result<T> checked(Result<T> result) const;

 private:
  // Ended last, once the connection is back (see ~Lease).
  WriteTurn turn_;
  Pool* pool_ = nullptr;
  std::unique_ptr<Connection> owned_;
  Connection* connection_ = nullptr;
  OpenTransaction* transaction_ = nullptr;
};

// At most kMaxConnections connections, opened on demand and kept. A caller
// that finds them all in use waits: every lease is held for one store
// operation or one transaction only, so the wait is as short as they are.
class Pool {
 public:
  Pool(fs::path path, const Clock& clock, const StoreLimits& limits)
      : path_(std::move(path)),
        clock_(clock),
        limits_(limits),
        checkpointer_(path_, limits.checkpoint_pages, turns_, limits.busy_timeout) {}

  // A connection for a write, with this store's write turn: waits (up to
  // the busy timeout) behind the writers that asked before. A thread with an
  // open transaction has the turn already and gets its connection.
  [[nodiscard]] Result<Lease> acquire_to_write() {
    if (in_transaction()) return acquire();
    if (!turns_.take(limits_.busy_timeout)) {
      return fail(BusyError{BusyError::Holder::AnotherWrite, limits_.busy_timeout});
    }
    // Taken before the connection, so that writers waiting in line hold
    // none of the connections that readers need.
    WriteTurn turn(turns_);
    ZAVO_TRY(lease, acquire());
    lease.hold(std::move(turn));
    return lease;
  }

  // After a crash the log keeps whatever size it had; a log larger than
  // its bound is folded in and cut to nothing before the first write, so
  // that it is not read through again at every start.
  void truncate_large_log(Connection& connection) {
    std::error_code ec;
    const auto size = fs::file_size(fs::path(path_.native() + "-wal"), ec);
    if (ec || size <= Checkpointer::log_bytes_for(limits_.checkpoint_pages)) return;
    if (!turns_.take(limits_.busy_timeout)) return;
    WriteTurn turn(turns_);
    // A log that cannot be folded in now is folded in by the checkpoints.
    (void)sqlite3_wal_checkpoint_v2(connection.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE,
                                    nullptr, nullptr);
  }

  [[nodiscard]] std::chrono::milliseconds busy_timeout() const { return limits_.busy_timeout; }

  [[nodiscard]] Result<Lease> acquire() {
    std::unique_lock lock(mutex_);
    if (auto* open = transaction_of_this_thread(lock)) {
      if (open->failed) {
        return fail(SqliteError{SQLITE_ABORT, "an earlier call in this transaction failed"});
      }
      return Lease(open);
    }
    available_.wait(lock, [&] { return !idle_.empty() || opened_ < kMaxConnections; });
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(connection));
    }
    ++opened_;
    lock.unlock();  // opening touches the disk; others may use idle connections meanwhile
    auto connection = connect();
    if (!connection) {
      lock.lock();
      --opened_;
      available_.notify_one();
      return fail(std::move(connection).error());
    }
    return Lease(this, std::make_unique<Connection>(std::move(*connection)));
  }

  void give_back(std::unique_ptr<Connection> connection) {
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(std::move(connection));
    }
    available_.notify_one();
  }

  // Closes a connection instead of keeping it.
  void discard(std::unique_ptr<Connection> connection) {
    connection.reset();
    {
      std::lock_guard lock(mutex_);
      --opened_;
    }
    available_.notify_one();
  }

  [[nodiscard]] bool in_transaction() {
    std::unique_lock lock(mutex_);
    return transaction_of_this_thread(lock) != nullptr;
  }
  void pin(OpenTransaction* open) {
    std::lock_guard lock(mutex_);
    open_.push_back(open);
  }
  void unpin(OpenTransaction* open) {
    std::lock_guard lock(mutex_);
    std::erase(open_, open);
  }

  [[nodiscard]] Timestamp now() const { return clock_.now(); }

  // The number of item rows once counted. Whoever writes the items table or
  // counts it holds the mutex, taken after the lease (never the other way
  // round, so a holder never waits for a connection); a transaction holds
  // it from its start to its end. A writer takes its turn before both, so
  // no holder of either waits for a turn.
  std::mutex& item_count_mutex() { return item_count_mutex_; }
  std::optional<std::int64_t>& item_count() { return item_count_; }

 private:
  [[nodiscard]] Result<Connection> connect() {
    ZAVO_TRY(connection, Connection::open(path_));
    connection.set_busy_timeout(limits_.busy_timeout);
    ZAVO_TRY_VOID(connection.execute(kConnectionSetup));
    // A log started over is cut back to its bound at its first commit.
    ZAVO_TRY_VOID(
        connection.execute("PRAGMA journal_size_limit=" +
                           std::to_string(Checkpointer::log_bytes_for(limits_.checkpoint_pages))));
    checkpointer_.watch(connection.handle());
    return connection;
  }

  OpenTransaction* transaction_of_this_thread(const std::unique_lock<std::mutex>& /*held*/) const {
    const auto self = std::this_thread::get_id();
    for (auto* open : open_) {
      if (open->owner == self) return open;
    }
    return nullptr;
  }

  const fs::path path_;
  const Clock& clock_;
  const StoreLimits limits_;
  // Before the checkpointer, which takes turns, and the connections: they
  // are closed before either ends.
  WriteTurns turns_;
  Checkpointer checkpointer_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::vector<OpenTransaction*> open_;  // at most one per thread
  int opened_ = 0;
  std::mutex item_count_mutex_;
  std::optional<std::int64_t> item_count_;
};

namespace {

// SQLite's own wait for its lock ran out. The writes of this store take
// turns, so only another program holds that lock so long.
ErrorChain typed_if_busy(ErrorChain error, std::chrono::milliseconds waited) {
  const auto* root = error.find<SqliteError>();
  if (root == nullptr || root->primary_code() != SQLITE_BUSY) return error;
  return ErrorChain(BusyError{BusyError::Holder::AnotherProgram, waited});
}

}  // namespace

template <class T>
Result<T> Lease::checked(Result<T> result) const {
  if (result) return result;
  if (transaction_ != nullptr) transaction_->failed = true;
  const Pool& pool = transaction_ != nullptr ? *transaction_->pool : *pool_;
  return fail(typed_if_busy(std::move(result).error(), pool.busy_timeout()));
}

Lease::~Lease() {
  if (owned_) pool_->give_back(std::move(owned_));
  // SQLite ends a transaction on its own after some errors (a full disk, an
  // I/O error); what followed would run outside it, so the rest fails.
  if (transaction_ != nullptr && sqlite3_get_autocommit(connection_->handle()) != 0) {
    transaction_->failed = true;
  }
}

namespace {

Result<void> run_cached(Connection& connection, const char* sql) {
  ZAVO_TRY(statement, connection.cached(sql));
  StatementUse use(*statement);
  return use->run();
}

}  // namespace

Result<void> OpenTransaction::commit() {
  if (failed) {
    return fail(SqliteError{SQLITE_ABORT, "a call inside the transaction failed; rolled back"});
  }
  if (auto committed = run_cached(*connection, kCommit); !committed) {
    return fail(typed_if_busy(std::move(committed).error(), pool->busy_timeout()));
  }
  if (auto& count = pool->item_count()) *count += items_added;
  items_added = 0;
  return {};
}

OpenTransaction::~OpenTransaction() {
  if (!connection) return;
  // Nothing is open any more after a commit; otherwise this rolls back.
  if (sqlite3_get_autocommit(connection->handle()) == 0) {
    if (!run_cached(*connection, kRollback)) {
      // A connection left inside a transaction must serve no one else;
      // closing it rolls the transaction back.
      pool->unpin(this);
      pool->discard(std::move(connection));
      return;
    }
  }
  pool->unpin(this);
  pool->give_back(std::move(connection));
}

}  // namespace detail

namespace {

using detail::Lease;
using detail::Pool;

// ---- running statements ----

template <class... Args>
Result<void> run_statement(const Lease& lease, const char* sql, const Args&... args) {
  ZAVO_TRY(statement, lease->cached(sql));
  StatementUse use(*statement);
  use->bind_all(args...);
  return use->run();
}

// A write of one statement, in its write turn.
template <class... Args>
Result<void> execute(Pool& pool, const char* sql, const Args&... args) {
  ZAVO_TRY(lease, pool.acquire_to_write());
  return lease.checked(run_statement(lease, sql, args...));
}

template <class Read, class... Args>
auto read_one(const Lease& lease, const char* sql, Read read, const Args&... args)
    -> Result<std::optional<typename std::invoke_result_t<Read, const Statement&>::value_type>> {
  ZAVO_TRY(statement, lease->cached(sql));
  StatementUse use(*statement);
  use->bind_all(args...);
  ZAVO_TRY(has_row, use->step());
  if (!has_row) return std::nullopt;
  ZAVO_TRY(row, read(*use));
  return row;
}

template <class Read, class... Args>
auto query_one(Pool& pool, const char* sql, Read read, const Args&... args)
    -> Result<std::optional<typename std::invoke_result_t<Read, const Statement&>::value_type>> {
  ZAVO_TRY(lease, pool.acquire());
  return lease.checked(read_one(lease, sql, read, args...));
}

template <class Read, class... Args>
auto read_all(const Lease& lease, const char* sql, Read read, const Args&... args)
    -> Result<std::vector<typename std::invoke_result_t<Read, const Statement&>::value_type>> {
  std::vector<typename std::invoke_result_t<Read, const Statement&>::value_type> rows;
  ZAVO_TRY(statement, lease->cached(sql));
  StatementUse use(*statement);
  use->bind_all(args...);
  for (;;) {
    ZAVO_TRY(has_row, use->step());
    if (!has_row) return rows;
    ZAVO_TRY(row, read(*use));
    rows.push_back(std::move(row));
  }
}

template <class Read, class... Args>
auto query_all(Pool& pool, const char* sql, Read read, const Args&... args)
    -> Result<std::vector<typename std::invoke_result_t<Read, const Statement&>::value_type>> {
  ZAVO_TRY(lease, pool.acquire());
  return lease.checked(read_all(lease, sql, read, args...));
}

// Runs a write of the items table and keeps the pool's item count in step:
// `added` tells from the connection's last inserted rowid and its count of
// changed rows how many rows the finished statement added (negative:
// removed). A failed statement changed nothing.
template <class Added, class... Args>
Result<void> write_items(Pool& pool, const char* sql, Added added, const Args&... args) {
  ZAVO_TRY(lease, pool.acquire_to_write());
  // An insert sets it anew; an upsert that updates leaves it alone.
  lease->set_last_insert_rowid(0);
  if (auto* open = lease.transaction()) {
    // The transaction holds the count's mutex and applies this at commit.
    ZAVO_TRY_VOID(lease.checked(run_statement(lease, sql, args...)));
    open->items_added += added(lease->last_insert_rowid(), lease->changes());
    return {};
  }
  std::lock_guard counting(pool.item_count_mutex());
  ZAVO_TRY_VOID(lease.checked(run_statement(lease, sql, args...)));
  if (auto& count = pool.item_count())
    *count += added(lease->last_insert_rowid(), lease->changes());
  return {};
}

std::int64_t rows_inserted(std::int64_t last_insert_rowid, std::int64_t /*changes*/) {
  return last_insert_rowid != 0 ? 1 : 0;
}

std::int64_t rows_deleted(std::int64_t /*last_insert_rowid*/, std::int64_t changes) {
  return -changes;
}

// ---- reading rows (column positions follow each SELECT list below) ----

SqliteError null_in(const Statement& row, int column) {
  return SqliteError{SQLITE_MISMATCH, "unexpected NULL in column " + row.column_name(column)};
}

Result<std::string> required_text(const Statement& row, int column) {
  auto text = row.text(column);
  if (!text) return fail(null_in(row, column));
  return std::move(*text);
}

Result<std::int64_t> required_int(const Statement& row, int column) {
  if (row.is_null(column)) return fail(null_in(row, column));
  return row.int64(column);
}

std::optional<std::int64_t> optional_int(const Statement& row, int column) {
  if (row.is_null(column)) return std::nullopt;
  return row.int64(column);
}

// A time that does not parse reads as the moment of reading.
Result<Timestamp> required_time(const Statement& row, int column, const Pool& pool) {
  ZAVO_TRY(text, required_text(row, column));
  if (auto parsed = zavo_core::time::parse_rfc3339(text)) return *parsed;
  return pool.now();
}

struct ReadText {
  Result<std::string> operator()(const Statement& row) const { return required_text(row, 0); }
};

struct ReadInt {
  Result<std::int64_t> operator()(const Statement& row) const { return required_int(row, 0); }
};

struct ReadFolder {
  Result<FolderRecord> operator()(const Statement& row) const {
    FolderRecord folder;
    ZAVO_TRY(ulid, required_text(row, 0));
    ZAVO_TRY(name, required_text(row, 1));
    ZAVO_TRY(local_path, required_text(row, 3));
    folder.ulid = std::move(ulid);
    folder.name = std::move(name);
    folder.parent_ulid = row.text(2);
    folder.local_path = std::move(local_path);
    return folder;
  }
};

struct ReadItem {
  const Pool& pool;
  Result<ItemRecord> operator()(const Statement& row) const {
    ItemRecord item;
    ZAVO_TRY(ulid, required_text(row, 0));
    ZAVO_TRY(name, required_text(row, 1));
    ZAVO_TRY(local_path, required_text(row, 3));
    ZAVO_TRY(version_number, required_int(row, 4));
    ZAVO_TRY(size, required_int(row, 6));
    ZAVO_TRY(mtime_unix, required_int(row, 7));
    ZAVO_TRY(updated_at, required_time(row, 9, pool));
    item.ulid = std::move(ulid);
    item.name = std::move(name);
    item.folder_ulid = row.text(2);
    item.local_path = std::move(local_path);
    item.version_number = version_number;
    item.sha256 = row.text(5);
    item.size = size;
    item.mtime_unix = mtime_unix;
    item.locked_by_user_id = optional_int(row, 8);
    item.updated_at = updated_at;
    return item;
  }
};

struct ReadJob {
  const Pool& pool;
  Result<JobRecord> operator()(const Statement& row) const {
    JobRecord job;
    ZAVO_TRY(id, required_int(row, 0));
    ZAVO_TRY(kind, required_text(row, 1));
    ZAVO_TRY(payload, required_text(row, 2));
    ZAVO_TRY(state, required_text(row, 3));
    ZAVO_TRY(attempts, required_int(row, 4));
    ZAVO_TRY(next_attempt_at, required_time(row, 5, pool));
    job.id = id;
    job.kind = std::move(kind);
    job.payload = std::move(payload);
    job.state = std::move(state);
    job.attempts = attempts;
    job.next_attempt_at = next_attempt_at;
    job.last_error = row.text(6);
    return job;
  }
};

struct ReadFolderDecision {
  const Pool& pool;
  Result<FolderDecisionRecord> operator()(const Statement& row) const {
    FolderDecisionRecord decision;
    ZAVO_TRY(folder_ulid, required_text(row, 0));
    ZAVO_TRY(name, required_text(row, 1));
    ZAVO_TRY(size_bytes, required_int(row, 2));
    ZAVO_TRY(text, required_text(row, 3));
    ZAVO_TRY(created_at, required_time(row, 4, pool));
    decision.folder_ulid = std::move(folder_ulid);
    decision.name = std::move(name);
    decision.size_bytes = size_bytes;
    decision.decision = std::move(text);
    decision.created_at = created_at;
    return decision;
  }
};

struct ReadConflict {
  const Pool& pool;
  Result<ConflictRecord> operator()(const Statement& row) const {
    ConflictRecord conflict;
    ZAVO_TRY(id, required_int(row, 0));
    ZAVO_TRY(item_ulid, required_text(row, 1));
    ZAVO_TRY(name, required_text(row, 2));
    ZAVO_TRY(local_path, required_text(row, 4));
    ZAVO_TRY(created_at, required_time(row, 5, pool));
    conflict.id = id;
    conflict.item_ulid = std::move(item_ulid);
    conflict.name = std::move(name);
    conflict.original_item_ulid = row.text(3);
    conflict.local_path = std::move(local_path);
    conflict.created_at = created_at;
    return conflict;
  }
};

struct ReadUploadSession {
  const Pool& pool;
  Result<UploadSessionRecord> operator()(const Statement& row) const {
    UploadSessionRecord session;
    ZAVO_TRY(local_path, required_text(row, 0));
    ZAVO_TRY(upload_id, required_text(row, 1));
    ZAVO_TRY(sha256, required_text(row, 2));
    ZAVO_TRY(created_at, required_time(row, 3, pool));
    session.local_path = std::move(local_path);
    session.upload_id = std::move(upload_id);
    session.sha256 = std::move(sha256);
    session.created_at = created_at;
    return session;
  }
};

// A decimal signed 64-bit integer: an optional sign, then digits only.
std::optional<std::int64_t> parse_cursor(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (text.front() == '+') text.remove_prefix(1);  // from_chars takes only '-'
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A retry delay can come from a server's rate-limit answer; keep the sum
// inside what a Timestamp can hold.
Timestamp plus_seconds(Timestamp t, std::int64_t seconds) {
  constexpr std::int64_t kCentury = 100LL * 366 * 24 * 3600;
  seconds = std::clamp<std::int64_t>(seconds, -kCentury, kCentury);
  return t + std::chrono::seconds(seconds);
}

// Makes the database file the user's alone before SQLite opens it: SQLite
// creates a missing one 0644 (before the file-creation mask) and gives its
// "-wal" and "-shm" files the database file's mode, so a 0600 file keeps the
// log and the shared memory private too. Files left wider by an earlier
// version are narrowed by name: closing a descriptor of a file that another
// connection of this process has open would drop that connection's locks.
// Failures are left to the opening to report.
void keep_private(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd >= 0) ::close(fd);  // new and empty: no connection can hold it yet
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = path;
    file += suffix;
    (void)::chmod(file.c_str(), 0600);
  }
}

}  // namespace

// ---- Store ----

Result<Store> Store::open(const fs::path& path, const Clock& clock, const StoreLimits& limits) {
  if (path.has_parent_path()) {
    // The folder's listing names the account's database; a real problem
    // shows when the file is opened.
    (void)zavo_fs::create_private_dirs(path.parent_path());
  }
  keep_private(path);
  auto pool = std::make_shared<Pool>(path, clock, limits);
  {
    auto first = pool->acquire();
    if (!first) return fail(std::move(first).error().context("opening sqlite pool"));
    pool->truncate_large_log(**first);
  }
  Store store(std::move(pool));
  ZAVO_TRY_VOID(store.migrate());
  return store;
}

Result<void> Store::migrate() const {
  ZAVO_TRY(lease, pool_->acquire_to_write());
  return lease.checked(lease->execute(kSchema));
}

// ---- transactions ----

Transaction::Transaction(std::unique_ptr<detail::OpenTransaction> open) : open_(std::move(open)) {}
Transaction::Transaction(Transaction&&) noexcept = default;
// The open transaction's own end rolls back what was not committed.
Transaction::~Transaction() = default;

Result<void> Transaction::commit() {
  if (!open_) return fail(SqliteError{SQLITE_MISUSE, "the transaction has ended"});
  const auto open = std::move(open_);
  return open->commit();
}

Result<Transaction> Store::transaction() const {
  if (pool_->in_transaction()) {
    return fail(SqliteError{SQLITE_MISUSE, "a transaction is already open on this thread"});
  }
  ZAVO_TRY(lease, pool_->acquire_to_write());
  auto open = std::make_unique<detail::OpenTransaction>();
  open->pool = pool_;
  open->turn = lease.release_turn();
  open->owner = std::this_thread::get_id();
  open->counting = std::unique_lock(pool_->item_count_mutex());
  open->connection = lease.release();
  // IMMEDIATE takes the write lock now, so that no statement inside can
  // fail for want of it half-way through the page.
  if (auto begun = detail::run_cached(*open->connection, kBeginImmediate); !begun) {
    return fail(detail::typed_if_busy(std::move(begun).error(), pool_->busy_timeout()));
  }
  pool_->pin(open.get());
  return Transaction(std::move(open));
}

Result<std::optional<std::string>> Store::get_kv(std::string_view key) const {
  return query_one(*pool_, kGetKv, ReadText{}, key);
}

Result<void> Store::set_kv(std::string_view key, std::string_view value) const {
  return execute(*pool_, kSetKv, key, value);
}

Result<std::int64_t> Store::get_cursor() const {
  ZAVO_TRY(text, get_kv("cursor"));
  if (!text) return 0;
  return parse_cursor(*text).value_or(0);
}

Result<void> Store::set_cursor(std::int64_t cursor) const {
  return set_kv("cursor", std::to_string(cursor));
}

Result<void> Store::upsert_folder(const FolderRecord& folder) const {
  return execute(*pool_, kUpsertFolder, folder.ulid, folder.name, folder.parent_ulid,
                 folder.local_path);
}

Result<std::optional<FolderRecord>> Store::get_folder(std::string_view ulid) const {
  return query_one(*pool_, kGetFolder, ReadFolder{}, ulid);
}

Result<std::optional<FolderRecord>> Store::get_folder_by_path(std::string_view local_path) const {
  return query_one(*pool_, kGetFolderByPath, ReadFolder{}, local_path);
}

Result<std::vector<FolderRecord>> Store::list_folders() const {
  return query_all(*pool_, kListFolders, ReadFolder{});
}

Result<void> Store::delete_items_in_folder(std::string_view folder_ulid) const {
  return write_items(*pool_, kDeleteItemsInFolder, rows_deleted, folder_ulid);
}

Result<void> Store::delete_folder(std::string_view ulid) const {
  return execute(*pool_, kDeleteFolder, ulid);
}

Result<void> Store::upsert_item(const ItemRecord& item) const {
  return write_items(*pool_, kUpsertItem, rows_inserted, item.ulid, item.name, item.folder_ulid,
                     item.local_path, item.version_number, item.sha256, item.size, item.mtime_unix,
                     item.locked_by_user_id, format_store_time(item.updated_at));
}

Result<std::optional<ItemRecord>> Store::get_item(std::string_view ulid) const {
  return query_one(*pool_, kGetItem, ReadItem{*pool_}, ulid);
}

Result<std::optional<ItemRecord>> Store::get_item_by_path(std::string_view local_path) const {
  return query_one(*pool_, kGetItemByPath, ReadItem{*pool_}, local_path);
}

Result<std::optional<ItemRecord>> Store::find_item_by_path_ci(std::string_view local_path) const {
  return query_one(*pool_, kFindItemByPathCi, ReadItem{*pool_}, local_path);
}

Result<void> Store::delete_item(std::string_view ulid) const {
  return write_items(*pool_, kDeleteItem, rows_deleted, ulid);
}

Result<std::vector<ItemRecord>> Store::list_items() const {
  return query_all(*pool_, kListItems, ReadItem{*pool_});
}

Result<std::vector<ItemRecord>> Store::list_items_in_folder(std::string_view folder_ulid) const {
  return query_all(*pool_, kListItemsInFolder, ReadItem{*pool_}, folder_ulid);
}

namespace {

Result<std::int64_t> count_rows(const detail::Lease& lease) {
  ZAVO_TRY(statement, lease->cached(kCountItems));
  StatementUse use(*statement);
  ZAVO_TRY(has_row, use->step());
  return has_row ? use->int64(0) : 0;
}

}  // namespace

Result<std::int64_t> Store::count_items() const {
  // Counting walks a whole index of the table; it is done once, and the
  // writes keep the number from then on.
  ZAVO_TRY(lease, pool_->acquire());
  if (const auto* open = lease.transaction()) {
    // The transaction holds the mutex; its own rows join the kept count
    // when it commits, and a count that includes them is not kept.
    if (const auto& known = pool_->item_count()) return *known + open->items_added;
    return lease.checked(count_rows(lease));
  }
  std::lock_guard counting(pool_->item_count_mutex());
  if (const auto& known = pool_->item_count()) return *known;
  ZAVO_TRY(count, lease.checked(count_rows(lease)));
  pool_->item_count() = count;
  return count;
}

Result<void> Store::move_item(std::string_view ulid, std::string_view new_local_path,
                              std::string_view new_name,
                              const std::optional<std::string>& new_folder_ulid) const {
  return execute(*pool_, kMoveItem, new_local_path, new_name, new_folder_ulid,
                 format_store_time(pool_->now()), ulid);
}

Result<void> Store::rewrite_path_prefix(std::string_view old_prefix,
                                        std::string_view new_prefix) const {
  std::string_view trimmed = old_prefix;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string below = std::string(trimmed) + "/";
  std::string past_below = std::string(trimmed) + "0";
  ZAVO_TRY_VOID(execute(*pool_, kRewriteFolderPrefix, new_prefix, old_prefix, below, past_below));
  return execute(*pool_, kRewriteItemPrefix, new_prefix, old_prefix, below, past_below);
}

Result<std::int64_t> Store::enqueue_job(std::string_view kind, std::string_view payload) const {
  std::string now = format_store_time(pool_->now());
  ZAVO_TRY(lease, pool_->acquire_to_write());
  ZAVO_TRY_VOID(lease.checked(run_statement(lease, kEnqueueJob, kind, payload, now, now)));
  // Read on the same connection before the lease ends, so no other insert
  // can come between.
  return lease->last_insert_rowid();
}

Result<std::optional<JobRecord>> Store::next_job() const {
  return query_one(*pool_, kNextJob, ReadJob{*pool_}, format_store_time(pool_->now()));
}

Result<std::vector<JobRecord>> Store::due_jobs(std::int64_t limit) const {
  return query_all(*pool_, kDueJobs, ReadJob{*pool_}, format_store_time(pool_->now()), limit);
}

Result<std::vector<std::string>> Store::pending_job_payloads(std::string_view kind) const {
  return query_all(*pool_, kPendingJobPayloads, ReadText{}, kind);
}

Result<void> Store::complete_job(std::int64_t id) const {
  return execute(*pool_, kCompleteJob, id);
}

Result<void> Store::fail_job(std::int64_t id, std::string_view error_text,
                             std::int64_t delay_seconds) const {
  return execute(*pool_, kFailJob, error_text,
                 format_store_time(plus_seconds(pool_->now(), delay_seconds)), id);
}

Result<std::vector<JobRecord>> Store::recent_jobs(std::int64_t limit) const {
  return query_all(*pool_, kRecentJobs, ReadJob{*pool_}, limit);
}

Result<void> Store::insert_folder_decision(std::string_view folder_ulid, std::string_view name,
                                           std::int64_t size_bytes,
                                           std::string_view decision) const {
  return execute(*pool_, kInsertFolderDecision, folder_ulid, name, size_bytes, decision,
                 format_store_time(pool_->now()));
}

Result<void> Store::set_folder_decision(std::string_view folder_ulid,
                                        std::string_view decision) const {
  return execute(*pool_, kSetFolderDecision, decision, folder_ulid);
}

Result<std::optional<std::string>> Store::get_folder_decision(std::string_view folder_ulid) const {
  return query_one(*pool_, kGetFolderDecision, ReadText{}, folder_ulid);
}

Result<std::vector<FolderDecisionRecord>> Store::list_pending_folder_decisions() const {
  return query_all(*pool_, kListPendingFolderDecisions, ReadFolderDecision{*pool_});
}

Result<void> Store::insert_conflict(std::string_view item_ulid, std::string_view name,
                                    const std::optional<std::string>& original_item_ulid,
                                    std::string_view local_path) const {
  return execute(*pool_, kInsertConflict, item_ulid, name, original_item_ulid, local_path,
                 format_store_time(pool_->now()));
}

Result<std::vector<ConflictRecord>> Store::list_open_conflicts() const {
  return query_all(*pool_, kListOpenConflicts, ReadConflict{*pool_});
}

Result<void> Store::dismiss_conflict(std::int64_t id) const {
  return execute(*pool_, kDismissConflict, id);
}

Result<std::optional<UploadSessionRecord>> Store::get_upload_session(
    std::string_view local_path) const {
  return query_one(*pool_, kGetUploadSession, ReadUploadSession{*pool_}, local_path);
}

Result<void> Store::save_upload_session(const UploadSessionRecord& session) const {
  return execute(*pool_, kSaveUploadSession, session.local_path, session.upload_id, session.sha256,
                 format_store_time(session.created_at));
}

Result<void> Store::delete_upload_session(std::string_view local_path) const {
  return execute(*pool_, kDeleteUploadSession, local_path);
}

}  // namespace zavo_state::store
