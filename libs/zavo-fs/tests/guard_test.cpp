/*
 * Checks that a snapshot of a file tells later whether the file at that path is still the same.
 * TransferGuard::capture notes whether a regular file is there, its size and its modification time
 * to the nanosecond, and changed() holds those against the path's present state. The tests set
 * modification times by hand, so the results do not hang on how fast two writes follow each other.
 */
#include "zavo_fs/guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_folder.hpp"

namespace zavo_fs::guard {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
  // modification time.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class TransferGuardTest : public ::testing::Test {
 protected:
  // Must stay ahead of file_, whose initialiser uses it: members are initialised in the order of
  // declaration.
  testing::TempFolder folder_;
  fs::path file_ = folder_ / "report.txt";
};

TEST_F(TransferGuardTest, CapturesSizeAndModificationTimeOfARegularFile) {
  write_file(file_, "12345");
  set_mtime(file_, 1'700'000'000, 123'456'789);
  const auto snapshot = TransferGuard::capture(file_);
  EXPECT_TRUE(snapshot.is_file);
  EXPECT_EQ(snapshot.size, 5u);
  EXPECT_EQ(snapshot.mtime, (FileTime{1'700'000'000, 123'456'789}));

  // Symbolic links are followed.
  fs::create_symlink(file_, folder_ / "link");
  EXPECT_EQ(TransferGuard::capture(folder_ / "link"), snapshot);
}

TEST_F(TransferGuardTest, AnythingButARegularFileLooksMissing) {
  // A value-initialised guard stands for "no file here". Folders, devices and dangling links must
  // equal it in every compared field, so no size or time of theirs may be kept.
  const TransferGuard missing{};
  EXPECT_EQ(TransferGuard::capture(file_), missing);
  EXPECT_EQ(TransferGuard::capture(folder_.path()), missing);
  EXPECT_EQ(TransferGuard::capture("/dev/null"), missing);
  fs::create_symlink(folder_ / "nowhere", folder_ / "dangling");
  EXPECT_EQ(TransferGuard::capture(folder_ / "dangling"), missing);
}

TEST_F(TransferGuardTest, MissingBothTimesIsUnchangedButAppearingIsAChange) {
  const auto snapshot = TransferGuard::capture(file_);
  EXPECT_FALSE(snapshot.changed(file_));
  // An empty file has the same size as a missing one, 0, so the size alone could not show that it
  // appeared.
  write_file(file_, "");
  EXPECT_TRUE(snapshot.changed(file_));
}

TEST_F(TransferGuardTest, DeletingTheFileIsAChange) {
  write_file(file_, "content");
  const auto snapshot = TransferGuard::capture(file_);
  fs::remove(file_);
  EXPECT_TRUE(snapshot.changed(file_));
}

TEST_F(TransferGuardTest, ReplacingTheFileByAFolderIsAChange) {
  write_file(file_, "");
  const auto snapshot = TransferGuard::capture(file_);
  fs::remove(file_);
  fs::create_directory(file_);
  EXPECT_TRUE(snapshot.changed(file_));
}

TEST_F(TransferGuardTest, TouchingWithoutChangingTheSizeIsAChange) {
  write_file(file_, "same size");
  set_mtime(file_, 1'700'000'000, 0);
  const auto snapshot = TransferGuard::capture(file_);
  set_mtime(file_, 1'700'000'001, 0);
  EXPECT_TRUE(snapshot.changed(file_));
  // Nanoseconds alone count too.
  set_mtime(file_, 1'700'000'000, 1);
  EXPECT_TRUE(snapshot.changed(file_));
}

// The limit of the check: contents are not compared, so "first" and "other", both 5 bytes with the
// same time, pass as unchanged. The time is set again after each write because writing moves it;
// that way the 6 bytes of "longer" are caught by size alone.
TEST_F(TransferGuardTest, RewritingWithTheSameSizeAndRestoredTimeIsUnchanged) {
  write_file(file_, "first");
  set_mtime(file_, 1'700'000'000, 500);
  const auto snapshot = TransferGuard::capture(file_);
  write_file(file_, "other");
  set_mtime(file_, 1'700'000'000, 500);
  EXPECT_EQ(read_file(file_), "other");
  EXPECT_FALSE(snapshot.changed(file_));
  write_file(file_, "longer");
  set_mtime(file_, 1'700'000'000, 500);
  EXPECT_TRUE(snapshot.changed(file_));
}

}  // namespace
}  // namespace zavo_fs::guard
