/*
 * Checks the life of a partial download from its first byte to its place under the final name.
 * partial_path derives a hidden name beside the target from item and version; prepare_partial
 * clears the item's other versions and opens or creates that file, append_partial adds bytes, and
 * finish_partial checks the total and renames the file over the target. A download dropped in
 * between leaves its bytes, and the next prepare for the same version resumes after them. Tests
 * compare the names left in the folder, so stray files are noticed as well as missing ones.
 */
#include "zavo_fs/resume.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "temp_folder.hpp"

namespace zavo_fs::resume {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr std::string_view kUlid = "01HZX8K2P3Q4R5S6T7V8W9Y0AB";

// Directory iteration has no fixed order, so the names go into a set. Hidden files are listed too,
// which matters because partials begin with a dot.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

TEST(PartialPathTest, LiesBesideTheTargetNamedByItemAndVersion) {
  struct Case {
    fs::path target;
    std::string ulid;
    std::int64_t version;
    fs::path expected;
  };
  // A bare "a.txt" has no parent folder, so its partial is expected under "./". Negative versions
  // keep their sign in the name.
  const std::vector<Case> cases = {
      {"/sync/docs/a.txt", "01ABC", 3, "/sync/docs/.zavo.part.01ABC.v3"},
      {"/sync/docs/a.txt", "01ABC", -1, "/sync/docs/.zavo.part.01ABC.v-1"},
      {"a.txt", "01ABC", 0, "./.zavo.part.01ABC.v0"},
      // Whatever the ULID holds, the partial stays in the target's folder.
      {"/sync/a.txt", "../../etc/x", 1, "/sync/.zavo.part..._.._etc_x.v1"},
  };
  for (const auto& c : cases) {
    const fs::path partial = partial_path(c.target, c.ulid, c.version);
    EXPECT_EQ(partial, c.expected);
    // A slash left in the ULID would shift the parent folder. Those in "../../etc/x" become
    // underscores, and the remaining dots are then just part of one file name.
    EXPECT_EQ(partial.parent_path(), c.expected.parent_path());
  }
}

class PartialDownloadTest : public ::testing::Test {
 protected:
  testing::TempFolder folder_;
  // Built from folder_, so it has to be declared after it.
  fs::path target_ = folder_ / "video.mp4";

  // Yields a value, so it checks with EXPECT: the ASSERT macros return without one and do not
  // compile here.
  PartialDownload prepare(std::int64_t version) {
    auto partial = prepare_partial(target_, kUlid, version);
    EXPECT_TRUE(partial.has_value()) << (partial ? "" : partial.error().text());
    return std::move(*partial);
  }
};

// Names that only begin like a partial of the item (a server item or a
// user's file called so) are not the module's to remove.
TEST_F(PartialDownloadTest, PreparingANewVersionRemovesOnlyTheItemsOtherPartials) {
  const std::string prefix = ".zavo.part." + std::string(kUlid) + ".v";
  // After ".v" a version is an optional minus and digits up to the end of the name. These have
  // letters, a further suffix, nothing, or a lone minus there.
  const std::set<std::string> look_alike{prefix + "abc", prefix + "1.txt", prefix + "1 (ABCDEF)",
                                         prefix, prefix + "-"};
  // The first three are versions of this item, "-4" included, and must go; the partial of another
  // item and the unrelated hidden file must stay.
  for (const std::string& name : std::vector<std::string>{prefix + "1", prefix + "2", prefix + "-4",
                                                          ".zavo.part.01OTHERITEM.v1", ".hidden"}) {
    write_file(folder_ / name, "old bytes");
  }
  for (const auto& name : look_alike) write_file(folder_ / name, "not a partial");
  const PartialDownload partial = prepare(3);
  EXPECT_EQ(partial.offset, 0u);
  EXPECT_EQ(partial.len, 0u);
  EXPECT_EQ(partial.path, folder_ / (prefix + "3"));
  EXPECT_EQ(partial.target, target_);
  // prepare creates the file at once, so the empty version 3 is already in the folder.
  std::set<std::string> left{prefix + "3", ".zavo.part.01OTHERITEM.v1", ".hidden"};
  left.insert(look_alike.begin(), look_alike.end());
  EXPECT_EQ(names_in(folder_.path()), left);
}

TEST(PartialNameTest, OnlyNamesOfTheFormPartialPathMakesArePartials) {
  // The last name comes from partial_path itself, which ties the recogniser to the maker: changing
  // the form in one place alone fails here.
  for (const std::string& name : std::vector<std::string>{
           ".zavo.part.01HZX8K2P3Q4R5S6T7V8W9Y0AB.v1", ".zavo.part.X.v0", ".zavo.part.X.v-3",
           partial_path("/a/b.txt", "01ITEM", 12).filename().string()}) {
    EXPECT_TRUE(is_partial_name(name)) << name;
  }
  // Among these are an item part with a space and brackets, text after the version, a missing
  // version and a missing item part.
  for (const std::string name :
       {".zavo.part.X (ABCDEF).v0", ".zavo.part.X.v0 (ABCDEF).txt", ".zavo.part.X.v",
        ".zavo.part.v1", ".zavo.part.X.vabc", ".zavo.part.", "zavo.part.X.v1", "bericht.pdf"}) {
    EXPECT_FALSE(is_partial_name(name)) << name;
  }
}

TEST_F(PartialDownloadTest, RemovingAnItemsPartialsKeepsEveryOtherFile) {
  const std::string prefix = ".zavo.part." + std::string(kUlid) + ".v";
  for (const std::string& name : std::vector<std::string>{
           prefix + "1", prefix + "2", ".zavo.part.01OTHERITEM.v1", "video.mp4"}) {
    write_file(folder_ / name, "bytes");
  }
  // Unlike prepare, this spares no version: both partials of the item go, while the finished
  // target and the other item's partial stay.
  remove_partials(folder_.path(), kUlid);
  EXPECT_EQ(names_in(folder_.path()),
            (std::set<std::string>{".zavo.part.01OTHERITEM.v1", "video.mp4"}));
  remove_partials(folder_ / "missing", kUlid);  // nothing to list: no error, nothing thrown
}

TEST_F(PartialDownloadTest, ResumesAtTheLengthOfAnInterruptedDownload) {
  {
    PartialDownload partial = prepare(7);
    ASSERT_TRUE(append_partial(partial, std::string(1000, 'a')));
    EXPECT_EQ(partial.len, 1000u);
  }  // dropped without finishing: the bytes stay for the next attempt
  PartialDownload partial = prepare(7);
  // offset is the length found by prepare and stays at 1000, while len grows with each append to
  // 1004. The bytes fetched in this attempt are the difference, 4.
  EXPECT_EQ(partial.offset, 1000u);
  EXPECT_EQ(partial.len, 1000u);
  ASSERT_TRUE(append_partial(partial, "tail"));
  EXPECT_EQ(partial.offset, 1000u);
  EXPECT_EQ(partial.len, 1004u);
  // The expected size is that of the whole file, earlier attempts included, not of the bytes added
  // since prepare.
  ASSERT_TRUE(finish_partial(std::move(partial), 1004));
  EXPECT_EQ(read_file(target_), std::string(1000, 'a') + "tail");
  EXPECT_EQ(names_in(folder_.path()), std::set<std::string>{"video.mp4"});
}

// Whatever form the target path takes, its own partial is the one it resumes.
TEST_F(PartialDownloadTest, KeepsTheCurrentPartialWhateverFormTheTargetHas) {
  const fs::path partial_file = partial_path(target_, kUlid, 2);
  write_file(partial_file, std::string(10, 'x'));
  write_file(partial_path(target_, kUlid, 1), "older");

  // The working folder belongs to the whole process, so it is restored before the ASSERT can leave
  // the test.
  const fs::path saved = fs::current_path();
  fs::current_path(folder_.path());
  auto relative = prepare_partial("video.mp4", kUlid, 2);
  fs::current_path(saved);
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->offset, 10u);

  // All three forms name the same file in different spellings. A clean-up that compared paths as
  // text would take the current partial for another one and delete the 10 bytes to be resumed.
  for (const fs::path& form :
       {folder_ / "./video.mp4", folder_ / ".//video.mp4", folder_ / "sub/../video.mp4"}) {
    // "sub/.." is resolved by the system only if "sub" exists.
    fs::create_directories(folder_ / "sub");
    auto partial = prepare_partial(form, kUlid, 2);
    ASSERT_TRUE(partial) << form;
    EXPECT_EQ(partial->offset, 10u) << form;
  }
  EXPECT_TRUE(fs::exists(partial_file));
  EXPECT_FALSE(fs::exists(partial_path(target_, kUlid, 1)));
}

TEST_F(PartialDownloadTest, FailsWhenTheTargetsFolderIsMissing) {
  auto partial = prepare_partial(folder_ / "missing/video.mp4", kUlid, 1);
  ASSERT_FALSE(partial);
  ASSERT_NE(partial.error().find<std::error_code>(), nullptr);
  // The folder is not made on the user's behalf: the error says that it is missing, and it stays
  // missing.
  EXPECT_EQ(*partial.error().find<std::error_code>(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(folder_ / "missing"));
}

TEST_F(PartialDownloadTest, FinishingAnEmptyDownloadPlacesAnEmptyFile) {
  PartialDownload partial = prepare(1);
  // No append is needed: prepare already made the empty file, and its length 0 matches the
  // expected size.
  ASSERT_TRUE(finish_partial(std::move(partial), 0));
  EXPECT_TRUE(fs::is_regular_file(target_));
  EXPECT_EQ(fs::file_size(target_), 0u);
  EXPECT_EQ(names_in(folder_.path()), std::set<std::string>{"video.mp4"});
}

TEST_F(PartialDownloadTest, SizeMismatchDeletesThePartialAndLeavesTheTarget) {
  write_file(target_, "old content");
  PartialDownload partial = prepare(1);
  ASSERT_TRUE(append_partial(partial, std::string(999, 'n')));
  auto finished = finish_partial(std::move(partial), 1000);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().text(), "download size mismatch: got 999 bytes, expected 1000");
  // A wrong size is a plain text error, with no typed error for a caller to tell apart.
  EXPECT_EQ(finished.error().typed(), nullptr);
  EXPECT_EQ(read_file(target_), "old content");
  // The partial has to go, or the next attempt would resume after bytes already known to add up
  // wrongly.
  EXPECT_EQ(names_in(folder_.path()), std::set<std::string>{"video.mp4"});

  // The next attempt starts from byte 0.
  EXPECT_EQ(prepare(1).offset, 0u);
}

TEST_F(PartialDownloadTest, FinishingReplacesTheTargetInOneRename) {
  write_file(target_, "old content");
  // A reader that opened the old file keeps reading the old file whole.
  const int reader = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  PartialDownload partial = prepare(2);
  ASSERT_TRUE(append_partial(partial, "new"));
  ASSERT_TRUE(append_partial(partial, " content!"));
  // 3 bytes of "new" and 9 of " content!" make 12.
  ASSERT_TRUE(finish_partial(std::move(partial), 12));

  EXPECT_EQ(read_file(target_), "new content!");
  char buffer[64] = {};
  // The descriptor still refers to the old file, since a rename only changes which file the name
  // leads to. Writing into the target in place would show new bytes here.
  const ssize_t got = ::pread(reader, buffer, sizeof buffer, 0);
  ::close(reader);
  EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "old content");
  EXPECT_EQ(names_in(folder_.path()), std::set<std::string>{"video.mp4"});
}

TEST_F(PartialDownloadTest, AFailedRenameKeepsThePartial) {
  fs::create_directories(target_ / "occupied");  // a non-empty folder cannot be replaced
  PartialDownload partial = prepare(1);
  ASSERT_TRUE(append_partial(partial, "abc"));
  // Copied before the partial is moved into finish_partial, as a moved-from path can no longer be
  // relied on.
  const fs::path partial_file = partial.path;
  auto finished = finish_partial(std::move(partial), 3);
  ASSERT_FALSE(finished);
  EXPECT_NE(finished.error().find<std::error_code>(), nullptr);
  // The length was right and only the move into place failed, so the bytes are kept, unlike after
  // a size mismatch.
  EXPECT_EQ(read_file(partial_file), "abc");
}

}  // namespace
}  // namespace zavo_fs::resume
