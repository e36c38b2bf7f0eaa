// purge_account_data and remove_domain_task against real files in a
// temporary HOME and the recording port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "quilo_ruzorur/accounts.hpp"

namespace QuiloRuzorur::context::testing {
namespace {

using PurgeTest = ContextTest;

TEST_F(PurgeTest, DeletesTheDatabaseAndItsCompanionsAndRemovesTheDomainOnTheBlockingPool) {
  const fs::path db = shared_dir() / "state.db";
  for (const char* suffix : {"", "-wal", "-shm"}) write_file(db.string() + suffix, "x");
  // The name shares the "state" beginning with the purged database, so deleting by prefix instead
  // of by exact name would take it too.
  write_file(shared_dir() / "state-other.db", "kept");

  purge_account_data("primary");

  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(db.string() + suffix)) << suffix;
  }
  EXPECT_TRUE(fs::exists(shared_dir() / "state-other.db"));
  // The domain removal was handed to the blocking pool and not waited for.
  EXPECT_EQ(runtime_->spawned_blocking(), 1U);
  // The recording runtime holds the work back until run_queued, which makes the moment between
  // handing over and running visible.
  EXPECT_TRUE(port_->calls().empty());
  runtime_->run_queued();
  EXPECT_EQ(
      port_->calls(),
      (std::vector<PortCall>{{"remove", "de.ferrix.quilo-connect-desktop.acct.primary", ""}}));
  EXPECT_EQ(log(), "info FileProvider domain removed account=primary\n");
}

TEST_F(PurgeTest, OnlyTheShmFileIsRemovedAndNothingIsLoggedForTheOthers) {
  const fs::path db = shared_dir() / "state-work.db";
  write_file(db.string() + "-shm", "x");

  purge_account_data("work");

  EXPECT_FALSE(fs::exists(db.string() + "-shm"));
  // Missing files are no failure and give no line. The domain removal would log one, but its work
  // is still queued because the test never calls run_queued.
  EXPECT_EQ(log(), "");
}

TEST_F(PurgeTest, AFileThatCannotBeDeletedIsLoggedAndTheOthersAreStillRemoved) {
  const fs::path db = shared_dir() / "state-work.db";
  // The inner folder keeps `db` from being empty, so even a delete call that accepts empty folders
  // could not remove it.
  fs::create_directories(db / "inside");  // a folder where the database belongs
  write_file(db.string() + "-wal", "x");
  write_file(db.string() + "-shm", "x");

  purge_account_data("work");

  EXPECT_TRUE(fs::is_directory(db / "inside"));
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  EXPECT_FALSE(fs::exists(db.string() + "-shm"));
  // One line stands for the one file that failed; its companions were deleted silently. The middle
  // part is the system's own text for the error, and the path is written in quotes.
  EXPECT_EQ(log(), "warning could not delete index: Is a directory path=\"" + db.string() + "\"\n");
}

TEST_F(PurgeTest, ALegacyDatabaseInTheAppDataFolderIsFoundAndDeleted) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    write_file(app_dir() / (std::string("state-work.db") + suffix), "x");
  }

  purge_account_data("work");

  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string name = std::string("state-work.db") + suffix;
    EXPECT_FALSE(fs::exists(app_dir() / name)) << name;
    // Looking in the shared folder as well rules out that the files were merely moved there, as
    // opening the account would do.
    EXPECT_FALSE(fs::exists(shared_dir() / name)) << name;
  }
}

TEST_F(PurgeTest, EachAnswerOfTheDomainRemovalGivesItsLogLine) {
  // `failure` and `kept_folder` set up the port's answer, and `line` is the whole log expected
  // from it.
  struct Case {
    std::optional<std::string> failure;
    std::optional<std::string> kept_folder;
    std::string line;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "info FileProvider domain removed account=never-opened\n"},
      {std::nullopt, "/tmp/kept edits",
       "warning FileProvider domain removed; un-uploaded edits preserved account=never-opened "
       "path=/tmp/kept edits\n"},
      {"no manager for domain", std::nullopt,
       "warning FileProvider removal failed: no manager for domain account=never-opened\n"},
  };
  for (const auto& c : cases) {
    // The sink keeps appending to one stream, so it is emptied before each case for the exact
    // comparison to hold.
    log_text_.str("");
    // Both answers are set in every round, because the port keeps them until told otherwise: the
    // empty failure or folder of one case clears what an earlier case left.
    port_->fail_with(c.failure);
    port_->keep_folder(c.kept_folder);

    // There are no files for this id, so the deletion adds no lines and the log holds only the
    // removal's answer. The removal is attempted even for an account without a database.
    purge_account_data("never-opened");
    runtime_->run_queued();

    EXPECT_EQ(log(), c.line);
  }
}

TEST_F(PurgeTest, TheUnbuiltPortReportsThroughTheRemovalFailureLine) {
  // With no port installed, the removal still runs as queued work and ends in the ordinary failure
  // line, so callers need no separate case for it.
  install_file_provider(nullptr);

  purge_account_data("primary");
  runtime_->run_queued();

  EXPECT_EQ(log(),
            "warning FileProvider removal failed: file-provider integration not built yet "
            "account=primary\n");
}

TEST_F(PurgeTest, AnInvalidIdDeletesNothingAndStartsNoRemoval) {
  // Files that a careless name rule would reach for these ids.
  const std::vector<fs::path> bystanders = {shared_dir() / "state-.db",
                                            shared_dir() / "state-../x.db", shared_dir() / "x.db",
                                            shared_dir() / "state-a/b.db", app_dir() / "state-.db"};
  // For example, the empty id would give "state-.db". In "state-../x.db" the first part is a plain
  // folder name that ends in two dots, not a step upwards, so write_file creates it inside the
  // shared folder.
  for (const auto& path : bystanders) write_file(path, "x");

  for (const std::string& id :
       std::vector<std::string>{"../x", "", "a/b", std::string("a\0b", 3), ".hidden"}) {
    log_text_.str("");
    purge_account_data(id);
    // Only the beginning is compared, as some of these ids are empty or hold a NUL byte.
    EXPECT_EQ(log().rfind("warning account data not purged: invalid account id account=", 0), 0U)
        << log();
  }

  for (const auto& path : bystanders) EXPECT_TRUE(fs::exists(path)) << path;
  // The id is checked before anything is queued, so the port is never asked about a domain for a
  // refused id.
  EXPECT_EQ(runtime_->spawned_blocking(), 0U);
}

}  // namespace
}  // namespace QuiloRuzorur::context::testing

namespace QuiloRuzorur::context::testing {
namespace {

using DomainTaskTest = ContextTest;

TEST_F(DomainTaskTest, RegistrationRunsOnTheBlockingPoolAndLogsEachOutcome) {
  spawn_domain_register("work", "Arbeit");
  EXPECT_TRUE(port_->calls().empty());  // started, not waited for
  EXPECT_EQ(runtime_->spawned_blocking(), 1U);
  runtime_->run_queued();
  EXPECT_EQ(port_->calls(), (std::vector<PortCall>{{"register", "work", "Arbeit"}}));
  EXPECT_EQ(log(), "info FileProvider domain registered account=work\n");

  log_text_.str("");
  // The text is passed through to the log as it is, even when it looks like a placeholder. The
  // port keeps failing until it is told otherwise.
  port_->fail_with("(no error message)");
  spawn_domain_register("work", "Arbeit");
  runtime_->run_queued();
  EXPECT_EQ(log(), "warning FileProvider auto-register skipped: (no error message) account=work\n");

  log_text_.str("");
  // The recording port is still set to fail with the earlier text, so the different text below
  // shows that it is no longer the one asked.
  install_file_provider(nullptr);
  spawn_domain_register("work", "Arbeit");
  runtime_->run_queued();
  EXPECT_EQ(log(),
            "warning FileProvider auto-register skipped: file-provider integration not built yet "
            "account=work\n");
}

}  // namespace
}  // namespace QuiloRuzorur::context::testing
