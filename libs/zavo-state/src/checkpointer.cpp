#include "checkpointer.hpp"

#include <optional>
#include <utility>

#include "zavo_state/sqlite.hpp"
#include "zavo_state/store_sql.hpp"

namespace zavo_state::store::detail {

namespace {

// How long a checkpoint waits for readers to leave the log, holding the
// writers meanwhile. The store's reads are single statements; one that takes
// longer leaves the log to be started over by a later write.
constexpr std::chrono::milliseconds kReaderWait{250};

}  // namespace

Checkpointer::Checkpointer(std::filesystem::path database, int log_pages, WriteTurns& turns,
                           std::chrono::milliseconds turn_wait)
    : database_(std::move(database)), log_pages_(log_pages), turns_(turns), turn_wait_(turn_wait) {}

Checkpointer::~Checkpointer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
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

std::uintmax_t Checkpointer::log_bytes_for(int log_pages) {
  // A 32-byte file header, then one frame per page: a 24-byte header and
  // the page (SQLite's default size, which the store keeps).
  return 32 + static_cast<std::uintmax_t>(log_pages) * (4096 + 24);
}

// Called by SQLite after a commit, on the committing thread, which still
// holds its write turn: the ticket queued here comes before the next write
// of that thread.
int Checkpointer::on_commit(void* self, sqlite3* /*db*/, const char* /*schema*/, int log_pages) {
  auto* checkpointer = static_cast<Checkpointer*>(self);
  if (log_pages < checkpointer->log_pages_) return SQLITE_OK;
  checkpointer->turns_.enqueue(checkpointer->ticket_);
  checkpointer->wake();
  return SQLITE_OK;
}

void Checkpointer::wake() {
  {
    std::lock_guard lock(mutex_);
    wanted_ = true;
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
    }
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
      if (opened && opened->execute(sql::kConnectionSetup)) {
        opened->set_busy_timeout(kReaderWait);
        connection.emplace(std::move(*opened));
      }
    }
    // A connection that cannot be had now is tried again at the next wake;
    // the log meanwhile only grows. The turn queued for it is ended at once.
    checkpoint(connection ? connection->handle() : nullptr);
    {
      std::lock_guard lock(mutex_);
      ++runs_;
    }
    ran_.notify_all();
  }
}

void Checkpointer::checkpoint(sqlite3* db) {
  // Queued by the commit that filled the log, which has ended its turn by
  // the time this returns (or soon after).
  if (!turns_.take(ticket_, WriteTurns::Clock::now() + turn_wait_)) return;
  WriteTurn turn(turns_);
  if (db != nullptr) {
    // No store write can begin now: this copies the whole log, waits for
    // the readers to leave it, and the next write starts it over.
    (void)sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  }
  // The commits that woke the thread since it was queued were about the log
  // just folded in. Cleared before the turn ends: a commit that queues the
  // ticket again comes after, and wakes the thread for it.
  std::lock_guard lock(mutex_);
  wanted_ = false;
}

}  // namespace zavo_state::store::detail
