// Raw sqlite3 for the benchmarks' reference loops: one connection set up as
// the store sets up its own, prepared statements of the store's SQL texts,
// and the store's item row bound the way the store binds it.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zavo_bench/exit.hpp"
#include "zavo_state/store.hpp"
#include "zavo_state/store_sql.hpp"

namespace zavo_bench {

inline void bind_text(sqlite3_stmt* s, int i, const std::string& text) {
  sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}
inline void bind_optional(sqlite3_stmt* s, int i, const std::optional<std::string>& text) {
  if (text) {
    bind_text(s, i, *text);
  } else {
    sqlite3_bind_null(s, i);
  }
}
inline std::string column_text(sqlite3_stmt* s, int i) {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
              : std::string();
}
inline std::optional<std::string> column_optional(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  return column_text(s, i);
}

// Runs a statement that yields no row and makes it ready for the next use.
inline void run(sqlite3_stmt* s, const std::string& what) {
  check(sqlite3_step(s) == SQLITE_DONE, what);
  sqlite3_reset(s);
}

// Binds `item` to the store's item upsert (sql::kUpsertItem) and runs it.
inline void upsert_item(sqlite3_stmt* s, const zavo_state::store::ItemRecord& item) {
  const std::string updated_at = zavo_state::store::format_store_time(item.updated_at);
  bind_text(s, 1, item.ulid);
  bind_text(s, 2, item.name);
  bind_optional(s, 3, item.folder_ulid);
  bind_text(s, 4, item.local_path);
  sqlite3_bind_int64(s, 5, item.version_number);
  bind_optional(s, 6, item.sha256);
  sqlite3_bind_int64(s, 7, item.size);
  sqlite3_bind_int64(s, 8, item.mtime_unix);
  if (item.locked_by_user_id) {
    sqlite3_bind_int64(s, 9, *item.locked_by_user_id);
  } else {
    sqlite3_bind_null(s, 9);
  }
  bind_text(s, 10, updated_at);
  run(s, "raw upsert");
}

// One connection to `db`, which gets the store's schema first when it has
// none; statements prepared through it are finalized with it.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& db) {
    // Opening through the store creates the file and its schema; the store's
    // connection closes again at once.
    (void)must(zavo_state::store::Store::open(db), "open " + db.string());
    check(sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
              SQLITE_OK,
          "raw open");
    sqlite3_busy_timeout(db_, static_cast<int>(zavo_state::store::sql::kBusyTimeout.count()));
    check(sqlite3_exec(db_, zavo_state::store::sql::kConnectionSetup, nullptr, nullptr, nullptr) ==
              SQLITE_OK,
          "raw pragmas");
  }
  ~RawDb() {
    for (auto* statement : statements_) sqlite3_finalize(statement);
    sqlite3_close_v2(db_);
  }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  [[nodiscard]] sqlite3* handle() const { return db_; }
  [[nodiscard]] sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) ==
              SQLITE_OK,
          sql);
    statements_.push_back(statement);
    return statement;
  }

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
};

}  // namespace zavo_bench
