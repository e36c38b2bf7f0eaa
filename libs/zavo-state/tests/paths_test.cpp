/*
 * Checks where the application keeps its data under HOME, and how a database moves from the older
 * per-app folder to the shared one. The fixture gives each of its tests an empty HOME, so the path
 * functions and the migration work on real files in a throwaway tree. The migration tests lay out
 * files in one or both folders, call the migration once, then compare the path it returns with
 * where the contents ended up. HOME belongs to the whole process, so these tests can't run in
 * parallel threads.
 */
#include "zavo_state/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace zavo_state::paths {
namespace {

namespace fs = std::filesystem;

// Points HOME at a fresh temporary folder for the duration of a test.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything can fail: GoogleTest runs TearDown even after a fatal failure here,
    // and it would otherwise unset HOME.
    if (const char* old = std::getenv("HOME")) saved_ = old;
    // A writable array, because mkdtemp replaces the X's in place; home_ then takes the finished
    // name.
    char pattern[] = "/tmp/zavo-home-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // An empty optional means HOME was not set at all, which differs from set but empty.
    if (saved_)
      setenv("HOME", saved_->c_str(), 1);
    else
      unsetenv("HOME");
    std::error_code ec;
    // Removing entries needs write and search permission on the folder. The error code keeps a
    // failed cleanup from throwing.
    fs::permissions(home_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(home_, ec);
  }
  static void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path legacy(const std::string& name) const { return app_data_dir() / name; }
  fs::path shared(const std::string& name) const { return shared_data_dir() / name; }

  fs::path home_;
  std::optional<std::string> saved_;
};

TEST_F(TempHome, FoldersHangOffHome) {
  EXPECT_EQ(app_data_dir(), home_ / "Library/Application Support/QuiloRuzorur");
  EXPECT_EQ(shared_data_dir(),
            home_ / "Library/Group Containers/R3XK8PLM2Q.de.ferrix.quilo-connect-desktop");
  EXPECT_EQ(default_sync_root(), home_ / "Quilo Ruzorur");
  EXPECT_FALSE(fs::exists(app_data_dir()));  // computing a folder creates nothing
}

TEST_F(TempHome, EmptyHomeFallsBackToTheUserDatabase) {
  setenv("HOME", "", 1);
  passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  if (entry->pw_dir == nullptr || *entry->pw_dir == '\0') GTEST_SKIP() << "user has no home";
  EXPECT_EQ(app_data_dir(), fs::path(entry->pw_dir) / "Library/Application Support/QuiloRuzorur");
  EXPECT_EQ(default_sync_root(), fs::path(entry->pw_dir) / "Quilo Ruzorur");
}

TEST(DatabaseFileName, PrimaryHasNoSuffixAndBadIdsAreRefused) {
  EXPECT_EQ(*database_file_name("primary"), "state.db");
  EXPECT_EQ(*database_file_name("work"), "state-work.db");
  for (const char* bad : {"", "../x", ".hidden", "a/b", "x y"}) {
    EXPECT_FALSE(database_file_name(bad)) << bad;
  }
}

TEST_F(TempHome, FreshInstallYieldsTheSharedPathAndCreatesNothing) {
  EXPECT_EQ(migrate_into_shared("state.db"), shared("state.db"));
  EXPECT_FALSE(fs::exists(shared_data_dir()));
}

TEST_F(TempHome, OnlyTheDatabaseMoves) {
  write(legacy("state.db"), "db");
  EXPECT_EQ(migrate_into_shared("state.db"), shared("state.db"));
  EXPECT_EQ(read(shared("state.db")), "db");
  EXPECT_FALSE(fs::exists(legacy("state.db")));
}

// No "-shm" file is laid out, so the check below shows that the migration doesn't create one.
TEST_F(TempHome, DatabaseAndWalMoveTogetherWithoutShm) {
  write(legacy("state-work.db"), "db");
  write(legacy("state-work.db-wal"), "wal");
  EXPECT_EQ(migrate_into_shared("state-work.db"), shared("state-work.db"));
  EXPECT_EQ(read(shared("state-work.db-wal")), "wal");
  EXPECT_FALSE(fs::exists(shared("state-work.db-shm")));
  EXPECT_FALSE(fs::exists(legacy("state-work.db")));
  EXPECT_FALSE(fs::exists(legacy("state-work.db-wal")));
}

// Different contents show which file survived; the path alone would not reveal an overwrite.
TEST_F(TempHome, BothPresentKeepsTheSharedAndLeavesTheLegacy) {
  write(legacy("state.db"), "old");
  write(shared("state.db"), "new");
  EXPECT_EQ(migrate_into_shared("state.db"), shared("state.db"));
  EXPECT_EQ(read(shared("state.db")), "new");
  EXPECT_EQ(read(legacy("state.db")), "old");
}

// Database and "-wal" must stay together, since commits not yet checkpointed exist only in the
// log.
TEST_F(TempHome, ACompanionThatCannotMoveBringsTheDatabaseBack) {
  write(legacy("state.db"), "db");
  write(legacy("state.db-wal"), "wal");
  // A non-empty folder in the way makes the rename of the "-wal" file fail.
  write(shared("state.db-wal") / "blocker", "x");
  EXPECT_EQ(migrate_into_shared("state.db"), legacy("state.db"));
  EXPECT_EQ(read(legacy("state.db")), "db");
  EXPECT_EQ(read(legacy("state.db-wal")), "wal");
  EXPECT_FALSE(fs::exists(shared("state.db")));
}

TEST_F(TempHome, UncreatableSharedFolderKeepsTheLegacyPath) {
  write(legacy("state.db"), "db");
  // A regular file where a parent folder belongs makes creating the shared folder fail, whatever
  // the user's permissions.
  write(home_ / "Library/Group Containers", "a file, not a folder");
  EXPECT_EQ(migrate_into_shared("state.db"), legacy("state.db"));
  EXPECT_EQ(read(legacy("state.db")), "db");
}

}  // namespace
}  // namespace zavo_state::paths
