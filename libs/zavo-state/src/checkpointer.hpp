// Folding the write-ahead log into the database on a thread of the store's
// own, so that the log stays near its bound however fast the store writes.
//
// SQLite's automatic checkpoint runs inside the commit that fills the log
// past its bound: that writer copies the whole log into the database and
// syncs both files before its commit returns. Here that commit only queues
// the checkpoint thread for the store's write turn (write_turns.hpp) and
// returns; the thread, once its turn comes, copies the whole log while no
// store write can begin, waits briefly for readers to leave it (RESTART),
// and ends the turn; the next write starts the log over from its beginning.
//
// Why the writes wait for the copy: a checkpoint copies only what was
// committed when it began, and SQLite starts the log over only at a write
// that begins after a checkpoint that copied all of it. Beside commits that
// come microseconds apart a checkpoint that lets them go on (PASSIVE) never
// copies all of it, and the log grew without end (over 900 MiB in a 200,000
// item index, against a bound of 39 MiB). Measured in store_bench with a
// writer on another thread: holding the writes from the bound on kept the
// log at 1.03x its bound and that writer's longest wait near 0.25 s, and
// the index took less time than with the endless log; a PASSIVE copy
// first, with the writes held only for the rest from 1.5x the bound on,
// reached 1.5x with waits near 0.4 s (the writers outran the copy, so the
// rest was most of it); cutting the log to nothing (TRUNCATE) instead of
// starting it over made the index a quarter slower and the waits longer.
//
// What survives is unchanged: the log is synced before any of it is copied
// and the database after, and a checkpoint cut off by a crash is finished by
// the next one. The thread starts at the first checkpoint, so a store whose
// log never fills costs no thread to open and close.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "write_turns.hpp"

namespace zavo_state::store::detail {

class Checkpointer {
 public:
  // `log_pages`: the log's size, in pages, from which a commit queues the
  // thread for the write turn. `turns`: the store's write turns, which must outlive the
  // checkpointer; the thread waits at most `turn_wait` for one.
  Checkpointer(std::filesystem::path database, int log_pages, WriteTurns& turns,
               std::chrono::milliseconds turn_wait);
  // Stops the thread; a checkpoint under way is finished first.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Has `db`'s commits wake the thread, in place of its own automatic
  // checkpoints. `db` must be closed before the checkpointer ends.
  void watch(sqlite3* db);

  // How many checkpoints the thread has run (whether or not they copied the
  // whole log).
  [[nodiscard]] int checkpoints_run() const;
  // Waits up to `bound` until the thread has run `count` checkpoints; false
  // when it has not by then.
  [[nodiscard]] bool wait_for_checkpoints(int count, std::chrono::milliseconds bound) const;

  // The log file's size when it holds `log_pages` pages.
  [[nodiscard]] static std::uintmax_t log_bytes_for(int log_pages);

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int log_pages);
  void wake();
  void run(const std::stop_token& stop);
  void checkpoint(sqlite3* db);

  const std::filesystem::path database_;
  const int log_pages_;
  WriteTurns& turns_;
  const std::chrono::milliseconds turn_wait_;
  WriteTurns::Ticket ticket_;
  mutable std::mutex mutex_;
  std::condition_variable_any wanted_changed_;
  mutable std::condition_variable ran_;
  bool wanted_ = false;
  int runs_ = 0;
  std::jthread thread_;  // started by the first wake()
};

}  // namespace zavo_state::store::detail
