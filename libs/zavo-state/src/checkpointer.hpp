// Folding the write-ahead log into the database on a thread of the store's
// own. SQLite's automatic checkpoint runs inside the commit that fills the
// log past its bound: that writer then copies up to the whole log into the
// database and syncs both files before its commit returns, which on a busy
// index is a large share of the writer's time. Here that commit only wakes
// the checkpoint thread and returns; the writers go on while the thread
// copies, since a checkpoint in WAL mode needs no lock that a writer holds.
//
// What survives is unchanged: the log is synced before any of it is copied
// and the database after, and a checkpoint cut off by a crash is finished by
// the next one.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

namespace zavo_state::store::detail {

class Checkpointer {
 public:
  // The log's size, in pages, past which a commit wakes the thread.
  explicit Checkpointer(std::filesystem::path database, int log_pages);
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

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int log_pages);
  void wake();
  void run(const std::stop_token& stop);

  const std::filesystem::path database_;
  const int log_pages_;
  mutable std::mutex mutex_;
  std::condition_variable_any wanted_changed_;
  mutable std::condition_variable ran_;
  bool wanted_ = false;
  int runs_ = 0;
  std::jthread thread_;  // last: starts once the members above are ready
};

}  // namespace zavo_state::store::detail
