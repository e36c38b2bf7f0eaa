#include "zavo_state/sqlite.hpp"

#include <sqlite3.h>

#include <limits>

namespace zavo_state::sqlite {

using zavo_core::fail;
using zavo_core::Result;

std::string SqliteError::text() const {
  return "sqlite error " + std::to_string(code) + ": " + message;
}

SqliteError error_of(sqlite3* db, int rc) {
  // The connection's message belongs to its latest call, which is the one
  // that returned rc; without a connection only the code's own text is left.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    return SqliteError{rc, sqlite3_errmsg(db)};
  }
  return SqliteError{rc, sqlite3_errstr(rc)};
}

// ---- Statement ----

void Statement::Finalizer::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

namespace {
constexpr auto kMaxLength = static_cast<std::size_t>(std::numeric_limits<int>::max());
}  // namespace

void Statement::note_bind(int rc) {
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
}

void Statement::bind(int index, std::string_view text) {
  // SQLite takes lengths as int; a longer text must fail, never be cut.
  if (text.size() > kMaxLength) return note_bind(SQLITE_TOOBIG);
  note_bind(sqlite3_bind_text(statement_.get(), index, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT));
}

void Statement::bind(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(statement_.get(), index, value));
}

void Statement::bind_null(int index) { note_bind(sqlite3_bind_null(statement_.get(), index)); }

void Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) {
    bind(index, std::string_view(*text));
  } else {
    bind_null(index);
  }
}

void Statement::bind(int index, const std::optional<std::int64_t>& value) {
  if (value) {
    bind(index, *value);
  } else {
    bind_null(index);
  }
}

Result<bool> Statement::step() {
  // A value that could not be bound would leave the previous run's value in
  // its place: never run with it.
  if (bind_error_ != SQLITE_OK) return fail(SqliteError{bind_error_, sqlite3_errstr(bind_error_)});
  int rc = sqlite3_step(statement_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error_of(db_, rc));
}

Result<void> Statement::run() {
  for (;;) {
    ZAVO_TRY(has_row, step());
    if (!has_row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(statement_.get());
  bind_error_ = SQLITE_OK;
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

std::int64_t Statement::int64(int column) const {
  return sqlite3_column_int64(statement_.get(), column);
}

std::optional<std::string> Statement::text(int column) const {
  const unsigned char* data = sqlite3_column_text(statement_.get(), column);
  if (data == nullptr) return std::nullopt;
  int size = sqlite3_column_bytes(statement_.get(), column);
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(statement_.get(), column);
  return name != nullptr ? name : "";
}

int Statement::column_count() const { return sqlite3_column_count(statement_.get()); }

// ---- Connection ----

void Connection::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Result<Connection> Connection::open(const std::filesystem::path& file) {
  std::string name = file.native();
  if (name.find('\0') != std::string::npos) {
    return fail(SqliteError{SQLITE_CANTOPEN, "database path contains a NUL character"});
  }
  // This SQLite may be built to read names that begin with "file:" as
  // addresses with options; a relative name gets "./" in front so that it
  // never begins that way. SQLITE_OPEN_URI is never passed.
  if (!name.empty() && name.front() != '/') name = "./" + name;

  sqlite3* raw = nullptr;
  // NOMUTEX: a connection is used by one thread at a time (the pool's
  // promise), so SQLite's own per-connection lock would be pure cost.
  int rc = sqlite3_open_v2(
      name.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
      nullptr);
  Connection connection(raw);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) return fail(error_of(raw, rc));
  return connection;
}

Result<void> Connection::execute(const std::string& sql) {
  int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(error_of(db_.get(), rc));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sql.size() > kMaxLength) return fail(SqliteError{SQLITE_TOOBIG, "statement too long"});
  int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  Statement statement(raw, db_.get());
  if (rc != SQLITE_OK) return fail(error_of(db_.get(), rc));
  if (raw == nullptr) return fail(SqliteError{SQLITE_MISUSE, "empty statement"});
  return statement;
}

Result<Statement*> Connection::cached(const char* sql) {
  if (auto found = cache_.find(sql); found != cache_.end()) return &found->second;
  ZAVO_TRY(statement, prepare(sql));
  auto [inserted, _] = cache_.emplace(sql, std::move(statement));
  return &inserted->second;
}

void Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  sqlite3_busy_timeout(db_.get(), static_cast<int>(timeout.count()));
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }

void Connection::set_last_insert_rowid(std::int64_t rowid) {
  sqlite3_set_last_insert_rowid(db_.get(), rowid);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }

}  // namespace zavo_state::sqlite
