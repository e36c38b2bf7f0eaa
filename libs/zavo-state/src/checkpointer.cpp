#include "checkpointer.hpp"

#include <optional>
#include <utility>

#include "zavo_state/sqlite.hpp"
#include "zavo_state/store_sql.hpp"

namespace zavo_state::store::detail {

Checkpointer::Checkpointer(std::filesystem::path database, int log_pages)
    : database_(std::move(database)),
      log_pages_(log_pages),
      thread_([this](const std::stop_token& stop) { run(stop); }) {}

Checkpointer::~Checkpointer() {
  thread_.request_stop();
  thread_.join();
}

void Checkpointer::watch(sqlite3* db) { sqlite3_wal_hook(db, &Checkpointer::on_commit, this); }

int Checkpointer::checkpoints_run() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

bool Checkpointer::wait_for_checkpoints(int count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return ran_.wait_for(lock, bound, [&] { return runs_ >= count; });
}

// Called by SQLite after a commit, its write lock released.
int Checkpointer::on_commit(void* self, sqlite3* /*db*/, const char* /*schema*/, int log_pages) {
  auto* checkpointer = static_cast<Checkpointer*>(self);
  if (log_pages >= checkpointer->log_pages_) checkpointer->wake();
  return SQLITE_OK;
}

void Checkpointer::wake() {
  {
    std::lock_guard lock(mutex_);
    wanted_ = true;
  }
  wanted_changed_.notify_one();
}

void Checkpointer::run(const std::stop_token& stop) {
  // Opened at the first checkpoint: a store that never fills its log needs
  // no connection for it.
  std::optional<sqlite::Connection> connection;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!wanted_changed_.wait(lock, stop, [&] { return wanted_; })) return;
      wanted_ = false;
    }
    if (!connection) {
      auto opened = sqlite::Connection::open(database_);
      // A connection that cannot be had now is tried again at the next
      // wake; the log meanwhile only grows.
      if (!opened || !opened->execute(sql::kConnectionSetup)) continue;
      connection.emplace(std::move(*opened));
    }
    // PASSIVE copies what no reader still needs and waits for nobody; what
    // it leaves is copied by the next one.
    (void)sqlite3_wal_checkpoint_v2(connection->handle(), "main", SQLITE_CHECKPOINT_PASSIVE,
                                    nullptr, nullptr);
    {
      std::lock_guard lock(mutex_);
      ++runs_;
    }
    ran_.notify_all();
  }
}

}  // namespace zavo_state::store::detail
