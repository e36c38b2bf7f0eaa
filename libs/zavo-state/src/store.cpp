#include "zavo_state/store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "zavo_fs/private_dir.hpp"
#include "zavo_state/sqlite.hpp"
#include "zavo_state/store_sql.hpp"

namespace zavo_state::store {

namespace fs = std::filesystem;
using sqlite::Connection;
using sqlite::SqliteError;
using sqlite::Statement;
using sqlite::StatementUse;
using zavo_core::fail;
using zavo_core::Result;
using zavo_core::time::Clock;
using namespace sql;

namespace {

constexpr int kMaxConnections = 5;

}  // namespace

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

// One connection taken from the pool; goes back when the lease ends.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Connection> connection)
      : pool_(pool), connection_(std::move(connection)) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Connection* operator->() const { return connection_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> connection_;
};

// At most kMaxConnections connections, opened on demand and kept. A caller
// that finds them all in use waits: every lease is held for one store
// operation only, so the wait is as short as the statements before it.
class Pool {
 public:
  Pool(fs::path path, const Clock& clock) : path_(std::move(path)), clock_(clock) {}

  [[nodiscard]] Result<Lease> acquire() {
    std::unique_lock lock(mutex_);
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

  [[nodiscard]] Timestamp now() const { return clock_.now(); }

 private:
  [[nodiscard]] Result<Connection> connect() const {
    ZAVO_TRY(connection, Connection::open(path_));
    connection.set_busy_timeout(kBusyTimeout);
    ZAVO_TRY_VOID(connection.execute(kConnectionSetup));
    return connection;
  }

  const fs::path path_;
  const Clock& clock_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int opened_ = 0;
};

Lease::~Lease() {
  if (connection_) pool_->give_back(std::move(connection_));
}

}  // namespace detail

namespace {

using detail::Pool;

// ---- running statements ----

template <class... Args>
Result<void> execute(Pool& pool, const char* sql, const Args&... args) {
  ZAVO_TRY(lease, pool.acquire());
  ZAVO_TRY(statement, lease->cached(sql));
  StatementUse use(*statement);
  use->bind_all(args...);
  return use->run();
}

template <class Read, class... Args>
auto query_one(Pool& pool, const char* sql, Read read, const Args&... args)
    -> Result<std::optional<typename std::invoke_result_t<Read, const Statement&>::value_type>> {
  ZAVO_TRY(lease, pool.acquire());
  ZAVO_TRY(statement, lease->cached(sql));
  StatementUse use(*statement);
  use->bind_all(args...);
  ZAVO_TRY(has_row, use->step());
  if (!has_row) return std::nullopt;
  ZAVO_TRY(row, read(*use));
  return row;
}

template <class Read, class... Args>
auto query_all(Pool& pool, const char* sql, Read read, const Args&... args)
    -> Result<std::vector<typename std::invoke_result_t<Read, const Statement&>::value_type>> {
  std::vector<typename std::invoke_result_t<Read, const Statement&>::value_type> rows;
  ZAVO_TRY(lease, pool.acquire());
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

}  // namespace

// ---- Store ----

Result<Store> Store::open(const fs::path& path, const Clock& clock) {
  if (path.has_parent_path()) {
    // The folder's listing names the account's database; a real problem
    // shows when the file is opened.
    (void)zavo_fs::create_private_dirs(path.parent_path());
  }
  auto pool = std::make_shared<Pool>(path, clock);
  {
    auto first = pool->acquire();
    if (!first) return fail(std::move(first).error().context("opening sqlite pool"));
  }
  Store store(std::move(pool));
  ZAVO_TRY_VOID(store.migrate());
  return store;
}

Result<void> Store::migrate() const {
  ZAVO_TRY(lease, pool_->acquire());
  return lease->execute(kSchema);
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
  return execute(*pool_, kDeleteItemsInFolder, folder_ulid);
}

Result<void> Store::delete_folder(std::string_view ulid) const {
  return execute(*pool_, kDeleteFolder, ulid);
}

Result<void> Store::upsert_item(const ItemRecord& item) const {
  return execute(*pool_, kUpsertItem, item.ulid, item.name, item.folder_ulid, item.local_path,
                 item.version_number, item.sha256, item.size, item.mtime_unix,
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
  return execute(*pool_, kDeleteItem, ulid);
}

Result<std::vector<ItemRecord>> Store::list_items() const {
  return query_all(*pool_, kListItems, ReadItem{*pool_});
}

Result<std::int64_t> Store::count_items() const {
  ZAVO_TRY(count, query_one(*pool_, kCountItems, ReadInt{}));
  return count.value_or(0);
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
  ZAVO_TRY(lease, pool_->acquire());
  ZAVO_TRY(statement, lease->cached(kEnqueueJob));
  StatementUse use(*statement);
  use->bind_all(kind, payload, now, now);
  ZAVO_TRY_VOID(use->run());
  // Read on the same connection before the lease ends, so no other insert
  // can come between.
  return lease->last_insert_rowid();
}

Result<std::optional<JobRecord>> Store::next_job() const {
  return query_one(*pool_, kNextJob, ReadJob{*pool_}, format_store_time(pool_->now()));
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
