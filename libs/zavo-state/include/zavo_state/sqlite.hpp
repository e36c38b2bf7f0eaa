// A thin RAII layer over the SQLite C API: one owned connection, owned
// prepared statements, and SqliteError, the error every failed SQLite call
// turns into.
//
// A Connection (and every Statement made from it) may be used by one thread
// at a time; the store's pool makes sure of that. Nothing here retries or
// groups statements into transactions: callers decide.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zavo_core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zavo_state::sqlite {

// A failure reported by SQLite. `code` is SQLite's extended result code;
// `primary_code()` is its low byte (SQLITE_BUSY, SQLITE_FULL, ...), which is
// what callers usually branch on.
struct SqliteError {
  int code = 0;
  std::string message;

  [[nodiscard]] int primary_code() const { return code & 0xff; }
  // "sqlite error 5: database is locked"
  [[nodiscard]] std::string text() const;
};

class Connection;

// A prepared statement. Parameters are numbered from 1, columns from 0.
// Bound text is copied, so arguments may die right after `bind`. A value that
// cannot be bound makes the next `step` fail instead of running.
class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  ~Statement() = default;

  void bind(int index, std::string_view text);
  void bind(int index, const char* text) { bind(index, std::string_view(text)); }
  void bind(int index, const std::string& text) { bind(index, std::string_view(text)); }
  void bind(int index, std::int64_t value);
  void bind_null(int index);
  void bind(int index, const std::optional<std::string>& text);
  void bind(int index, const std::optional<std::int64_t>& value);

  // Binds every argument in order, starting at parameter 1.
  template <class... Args>
  void bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
  }

  // Runs one step: true when a row is ready, false when the statement is done.
  [[nodiscard]] zavo_core::Result<bool> step();
  // Runs the statement to its end, ignoring any rows.
  [[nodiscard]] zavo_core::Result<void> run();
  // Makes the statement ready to run again and ends any read it holds open;
  // bound values stay until bound anew.
  void reset();

  [[nodiscard]] bool is_null(int column) const;
  [[nodiscard]] std::int64_t int64(int column) const;
  // The column as text; nothing for NULL.
  [[nodiscard]] std::optional<std::string> text(int column) const;
  [[nodiscard]] std::string column_name(int column) const;
  [[nodiscard]] int column_count() const;

 private:
  friend class Connection;
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const;
  };
  Statement(sqlite3_stmt* statement, sqlite3* db) : statement_(statement), db_(db) {}
  void note_bind(int rc);

  std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
  sqlite3* db_ = nullptr;
  int bind_error_ = 0;  // the first failed bind since the last reset
};

// Resets a statement when it leaves scope, so an early return never leaves a
// read open (an open read in WAL mode holds back checkpoints).
class StatementUse {
 public:
  explicit StatementUse(Statement& statement) : statement_(&statement) {}
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  ~StatementUse() { statement_->reset(); }
  Statement* operator->() const { return statement_; }
  Statement& operator*() const { return *statement_; }

 private:
  Statement* statement_;
};

class Connection {
 public:
  // Opens `file` for reading and writing, creating it when missing. The path
  // is always taken as a plain file name: never as a "file:" address, so "?"
  // and "#" in it are just characters. A path holding a NUL is refused.
  [[nodiscard]] static zavo_core::Result<Connection> open(const std::filesystem::path& file);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() = default;

  // Runs every statement of `sql` in order (no parameters, rows ignored).
  [[nodiscard]] zavo_core::Result<void> execute(const std::string& sql);
  [[nodiscard]] zavo_core::Result<Statement> prepare(std::string_view sql);
  // A statement prepared once per connection and reused; `sql` must be a
  // string with static storage (it is the cache key). Use it through a
  // StatementUse.
  [[nodiscard]] zavo_core::Result<Statement*> cached(const char* sql);

  // How long a statement waits for another connection's lock before it
  // fails with SQLITE_BUSY.
  void set_busy_timeout(std::chrono::milliseconds timeout);
  [[nodiscard]] std::int64_t last_insert_rowid() const;
  void set_last_insert_rowid(std::int64_t rowid);
  // Rows inserted, changed or deleted by the last statement that wrote.
  [[nodiscard]] std::int64_t changes() const;
  [[nodiscard]] sqlite3* handle() const { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit Connection(sqlite3* db) : db_(db) {}

  // Closed with sqlite3_close_v2, which waits for the cached statements to
  // be finalized, so member order cannot leak the connection.
  std::unique_ptr<sqlite3, Closer> db_;
  std::unordered_map<const char*, Statement> cache_;
};

// The error SQLite reports for `rc` on `db` (db may be null).
[[nodiscard]] SqliteError error_of(sqlite3* db, int rc);

}  // namespace zavo_state::sqlite
