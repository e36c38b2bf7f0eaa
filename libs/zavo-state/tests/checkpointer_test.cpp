#include "checkpointer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "temp_folder.hpp"
#include "zavo_state/sqlite.hpp"
#include "zavo_state/store_sql.hpp"

namespace zavo_state::store::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CheckpointerTest : public ::testing::Test {
 protected:
  // A connection set up as the store sets up its own, with a table of rows
  // of about a page each.
  sqlite::Connection writer() {
    auto connection = sqlite::Connection::open(path_);
    EXPECT_TRUE(connection);
    // A checkpoint holds SQLite's write lock while it starts the log over.
    connection->set_busy_timeout(sql::kBusyTimeout);
    EXPECT_TRUE(connection->execute(sql::kConnectionSetup));
    EXPECT_TRUE(connection->execute("CREATE TABLE IF NOT EXISTS t (n INTEGER, pad BLOB)"));
    return std::move(*connection);
  }
  static void write_rows(sqlite::Connection& connection, int first, int count) {
    ASSERT_TRUE(connection.execute("BEGIN IMMEDIATE"));
    for (int n = first; n < first + count; ++n) {
      ASSERT_TRUE(
          connection.execute("INSERT INTO t VALUES (" + std::to_string(n) + ", zeroblob(3000))"));
    }
    ASSERT_TRUE(connection.execute("COMMIT"));
  }
  std::string query(const std::string& sql) {
    auto connection = sqlite::Connection::open(path_);
    EXPECT_TRUE(connection);
    auto statement = connection->prepare(sql);
    EXPECT_TRUE(statement);
    auto row = statement->step();
    EXPECT_TRUE(row && *row) << sql;
    return statement->text(0).value_or("<null>");
  }

  zavo_fs::testing::TempFolder folder_;
  fs::path path_ = folder_.path() / "state.db";
};

// The commit that fills the log returns without copying it: the thread
// does, and only once the log holds its bound.
TEST_F(CheckpointerTest, TheThreadNotTheCommitFoldsTheLogInOncePastItsBound) {
  auto connection = writer();
  // An automatic checkpoint at every page, which watching must replace.
  ASSERT_TRUE(connection.execute("PRAGMA wal_autocheckpoint=1"));
  WriteTurns turns;
  Checkpointer checkpointer(path_, 60, turns, 5s);
  checkpointer.watch(connection.handle());
  const auto empty_size = fs::file_size(path_);

  write_rows(connection, 0, 20);
  EXPECT_EQ(fs::file_size(path_), empty_size) << "a commit below the bound checkpointed";
  EXPECT_EQ(checkpointer.checkpoints_run(), 0);

  write_rows(connection, 20, 60);
  ASSERT_TRUE(checkpointer.wait_for_checkpoints(1, 120s));
  EXPECT_GE(fs::file_size(path_), 80u * 3000u) << "the rows did not reach the database file";
  EXPECT_EQ(query("SELECT COUNT(*) FROM t"), "80");
}

// A process killed while its commits keep the thread checkpointing: the
// file is intact and holds every committed transaction, nothing of the one
// cut off.
TEST_F(CheckpointerTest, AKillWhileCheckpointsRunKeepsEveryCommitAndTheFileIntact) {
  constexpr int kRowsPerCommit = 20;
  constexpr int kWholeCommits = 60;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto connection = writer();
    WriteTurns turns;
    Checkpointer checkpointer(path_, 8, turns, 5s);
    checkpointer.watch(connection.handle());
    for (int commit = 0;; ++commit) {
      if (!connection.execute("BEGIN IMMEDIATE")) _exit(2);
      for (int row = 0; row < kRowsPerCommit; ++row) {
        if (commit == kWholeCommits && row == kRowsPerCommit / 2) raise(SIGKILL);
        if (!connection.execute("INSERT INTO t VALUES (" +
                                std::to_string(commit * kRowsPerCommit + row) +
                                ", zeroblob(3000))")) {
          _exit(3);
        }
      }
      if (!connection.execute("COMMIT")) _exit(4);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query("SELECT COUNT(*) FROM t"), std::to_string(kWholeCommits * kRowsPerCommit));
  EXPECT_EQ(query("SELECT MAX(n) FROM t"), std::to_string(kWholeCommits * kRowsPerCommit - 1));
}

}  // namespace
}  // namespace zavo_state::store::detail
