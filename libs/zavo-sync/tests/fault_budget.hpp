// The fault loop's count of store writes, kept beside the database in a
// file of its own rather than in a table: a fault inside a transaction rolls
// the transaction back, and a count kept in the database would roll back
// with it and fire the same fault again at every retry.
//
// The SQL function zavo_fault_tick(write) (added to every connection of a
// process that calls add_fault_tick_to_every_connection) counts one write
// down and yields 1 at the write that must fail; `write` names it (a word,
// e.g. "jobs_UPDATE"). The budget file "<database>.fault-budget" holds
// "<writes left> <fired> <fired inside a transaction> <the write it fired
// at> <the only write that counts>": with the last one set (not "-"), only
// that write made inside a transaction counts down, to aim the fault at,
// say, a job's completion inside a batch of jobs.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zavo_sync::engine::testing {

struct FaultBudget {
  long long left = 0;
  bool fired = false;
  bool fired_in_transaction = false;
  std::string fired_at = "-";
  std::string only = "-";
};

inline std::filesystem::path fault_budget_path(const std::filesystem::path& db) {
  return db.string() + ".fault-budget";
}

inline FaultBudget read_fault_budget(const std::filesystem::path& db) {
  FaultBudget budget;
  std::ifstream in(fault_budget_path(db));
  in >> budget.left >> budget.fired >> budget.fired_in_transaction >> budget.fired_at >>
      budget.only;
  return budget;
}

inline void write_fault_budget(const std::filesystem::path& db, const FaultBudget& budget) {
  std::ofstream(fault_budget_path(db), std::ios::trunc)
      << budget.left << ' ' << budget.fired << ' ' << budget.fired_in_transaction << ' '
      << budget.fired_at << ' ' << budget.only << '\n';
}

inline void fault_tick(sqlite3_context* context, int argc, sqlite3_value** argv) {
  sqlite3* db = sqlite3_context_db_handle(context);
  const char* file = sqlite3_db_filename(db, "main");
  const std::filesystem::path path = file != nullptr ? file : "";
  int fire = 0;
  if (!path.empty() && std::filesystem::exists(fault_budget_path(path))) {
    FaultBudget budget = read_fault_budget(path);
    const unsigned char* text = argc > 0 ? sqlite3_value_text(argv[0]) : nullptr;
    const std::string write = text != nullptr ? reinterpret_cast<const char*>(text) : "-";
    const bool in_transaction = sqlite3_get_autocommit(db) == 0;
    const bool counts = budget.only == "-" || (write == budget.only && in_transaction);
    if (!budget.fired && counts && --budget.left == 0) {
      fire = 1;
      budget.fired = true;
      budget.fired_in_transaction = in_transaction;
      budget.fired_at = write;
    }
    write_fault_budget(path, budget);
  }
  sqlite3_result_int(context, fire);
}

inline int add_fault_tick(sqlite3* db, const char**, const struct sqlite3_api_routines*) {
  return sqlite3_create_function(db, "zavo_fault_tick", -1, SQLITE_UTF8, nullptr, fault_tick,
                                 nullptr, nullptr);
}

inline void add_fault_tick_to_every_connection() {
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(add_fault_tick));
}

}  // namespace zavo_sync::engine::testing
