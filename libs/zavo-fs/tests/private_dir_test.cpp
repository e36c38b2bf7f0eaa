/*
 * Checks that private folders and files are made for the user alone and that nothing planted under
 * their names leads a write or a removal elsewhere. create_private_dirs makes missing levels,
 * while open_private_dir and KeptPrivateDir also yield a descriptor for the folder.
 * create_fresh_file and remove_entry then work by name relative to such a descriptor. Most tests
 * put a tempting target in a neighbouring "elsewhere" folder, run the call, and then look at both
 * the entry and that folder.
 */
#include "zavo_fs/private_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "temp_folder.hpp"

namespace zavo_fs {
namespace {

namespace fs = std::filesystem;

TEST(PrivateDirs, MissingFoldersAreMadeForTheUserAloneAndExistingOnesKeepTheirBits) {
  testing::TempFolder dir;
  fs::create_directory(dir / "shared");
  fs::permissions(dir / "shared", fs::perms::owner_all | fs::perms::group_all |
                                      fs::perms::others_read | fs::perms::others_exec);
  const fs::perms shared_bits = fs::status(dir / "shared").permissions();
  // Even a generous file-creation mask gives no one else a way in.
  const mode_t old_mask = ::umask(0);

  // The mask belongs to the whole process, so it is put back before the first ASSERT, which would
  // leave the test on failure. With a mask of 0 the private bits must come from the call itself.
  auto made = create_private_dirs(dir / "shared" / "a" / "b");
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().text();
  // Each level made on the way has to be private, not just the last one.
  EXPECT_EQ(fs::status(dir / "shared" / "a").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "shared" / "a" / "b").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "shared").permissions(), shared_bits);
  EXPECT_TRUE(create_private_dirs(dir / "shared" / "a" / "b"));  // again: nothing to do

  testing::write_file(dir / "file", "x");
  // A regular file stands where a parent folder is needed, so the call fails and the system's
  // error code stays reachable in the error.
  auto blocked = create_private_dirs(dir / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find<std::error_code>(), nullptr);
}

// What a planted entry can be: each is put under a name the client writes,
// and must be replaced, never written through.
struct Planted {
  // Names the case in failure messages, as all cases run through the same checks.
  const char* what;
  // Puts the entry at `at`; `outside` is an existing file in another folder that has to come
  // through unharmed.
  std::function<void(const fs::path& at, const fs::path& outside)> plant;
};

// Each entry would mislead a plain open for writing in its own way: a link or hard link would send
// the bytes to the outside file, and a pipe would block until a reader came.
std::vector<Planted> planted_entries() {
  return {{"symbolic link to a file elsewhere",
           [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); }},
          {"dangling symbolic link",
           [](const fs::path& at, const fs::path& outside) {
             // Creating through this link would make "not-yet" in the outside folder, which the
             // test looks for afterwards.
             fs::create_symlink(outside.parent_path() / "not-yet", at);
           }},
          {"hard link to a file elsewhere",
           [](const fs::path& at, const fs::path& outside) { fs::create_hard_link(outside, at); }},
          {"pipe",
           [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
          {"folder with a link to a folder elsewhere inside",
           [](const fs::path& at, const fs::path& outside) {
             // The folder is not empty, so replacing it takes a recursive removal, and "out" leads
             // from inside it to the folder of the precious file. Following that link would delete
             // the file.
             fs::create_directories(at / "deeper");
             fs::create_directory_symlink(outside.parent_path(), at / "deeper" / "out");
             testing::write_file(at / "deeper" / "file", "x");
           }},
          {"old file of its own", [](const fs::path& at, const fs::path&) {
             // Longer than the 3 bytes written later, so a file reused without being truncated
             // would show its old tail after "new".
             testing::write_file(at, "old content that is longer");
           }}};
}

TEST(FreshFiles, WhateverStandsUnderTheNameIsReplacedAndNothingOutsideIsTouched) {
  for (const auto& planted : planted_entries()) {
    testing::TempFolder dir;
    fs::create_directory(dir / "cache");
    fs::create_directory(dir / "elsewhere");
    const fs::path outside = dir / "elsewhere" / "precious";
    testing::write_file(outside, "precious");
    planted.plant(dir / "cache" / "x.part", outside);

    const zavo_core::UniqueFd cache(::open((dir / "cache").c_str(), O_RDONLY | O_DIRECTORY));
    auto file = create_fresh_file(cache.get(), "x.part");
    ASSERT_TRUE(file) << planted.what << ": " << file.error().text();
    ASSERT_EQ(::write(file->get(), "new", 3), 3) << planted.what;

    // lstat does not follow links, so a link left in place is seen as a link and not as the file
    // it points to.
    struct stat info {};
    ASSERT_EQ(::lstat((dir / "cache" / "x.part").c_str(), &info), 0) << planted.what;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << planted.what;
    // A surviving hard link would count 2 names here; 1 shows that the file is a new one.
    EXPECT_EQ(info.st_nlink, 1u) << planted.what;
    // The mask 07777 covers the set-user, set-group and sticky bits as well, so none of those may
    // be set either.
    EXPECT_EQ(info.st_mode & 07777, 0600u) << planted.what;
    EXPECT_EQ(testing::read_file(dir / "cache" / "x.part"), "new") << planted.what;
    EXPECT_EQ(testing::read_file(outside), "precious") << planted.what;
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "not-yet")) << planted.what;
    // "precious" is the one entry there; a file made or lost in that folder changes the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "elsewhere"), {}), 1) << planted.what;
  }
}

TEST(FreshFiles, RemovingAnEntryNeverFollowsALinkAndAMissingOneIsNoError) {
  testing::TempFolder dir;
  fs::create_directories(dir / "cache" / "tree" / "a");
  fs::create_directory(dir / "elsewhere");
  testing::write_file(dir / "elsewhere" / "keep", "keep");
  // Links are met in two places: deep inside a tree that is being removed, and as the named entry
  // itself. In both, the link goes and the folder behind it keeps its file.
  fs::create_directory_symlink(dir / "elsewhere", dir / "cache" / "tree" / "a" / "link");
  fs::create_directory_symlink(dir / "elsewhere", dir / "cache" / "folder-link");
  const zavo_core::UniqueFd cache(::open((dir / "cache").c_str(), O_RDONLY | O_DIRECTORY));

  for (const char* name : {"tree", "folder-link", "missing"}) {
    auto removed = remove_entry(cache.get(), name);
    EXPECT_TRUE(removed) << name << ": " << removed.error().text();
  }
  EXPECT_TRUE(fs::is_empty(dir / "cache"));
  EXPECT_EQ(testing::read_file(dir / "elsewhere" / "keep"), "keep");

  // A tree too deep to walk is left as it is, and says so.
  fs::path deep = dir / "cache" / "deep";
  // Seventy levels below "deep" are more than remove_entry will walk. It has to report an error
  // rather than success, and the top folder must still stand.
  for (int level = 0; level < 70; ++level) deep /= "d";
  fs::create_directories(deep);
  const auto refused = remove_entry(cache.get(), "deep");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find<std::error_code>(), nullptr);
  EXPECT_TRUE(fs::exists(dir / "cache" / "deep"));
}

TEST(PrivateDirs, AFolderOpenedForWorkIsARealFolderOfTheUsersAlone) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
  };
  // The link and the file have to give way to a real folder, the missing one is made, and the
  // folder open to all must end with mode 0700.
  const Case cases[] = {
      {"missing", [](const fs::path&, const fs::path&) {}},
      {"link to a folder elsewhere",
       [](const fs::path& at, const fs::path& outside) {
         fs::create_directory_symlink(outside, at);
       }},
      {"file", [](const fs::path& at, const fs::path&) { testing::write_file(at, "x"); }},
      {"folder open to all",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         testing::write_file(at / "kept", "kept");
         fs::permissions(at, fs::perms::all);
       }},
  };
  for (const auto& c : cases) {
    testing::TempFolder dir;
    fs::create_directory(dir / "elsewhere");
    testing::write_file(dir / "elsewhere" / "precious", "precious");
    fs::create_directories(dir / "shared");
    c.plant(dir / "shared" / "fp-cache", dir / "elsewhere");

    auto opened = open_private_dir(dir / "shared" / "fp-cache");
    ASSERT_TRUE(opened) << c.what << ": " << opened.error().text();
    struct stat info {};
    ASSERT_EQ(::lstat((dir / "shared" / "fp-cache").c_str(), &info), 0) << c.what;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.what;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << c.what;
    // Equal inode numbers show that the descriptor belongs to the folder now at the path, not to
    // one that a link led to.
    struct stat through_fd {};
    ASSERT_EQ(::fstat(opened->get(), &through_fd), 0);
    EXPECT_EQ(through_fd.st_ino, info.st_ino) << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "elsewhere"), {}), 1) << c.what;
  }
  testing::TempFolder dir;
  // A real folder that is already there is taken over with its contents, not emptied or made anew.
  fs::create_directories(dir / "shared" / "fp-cache");
  testing::write_file(dir / "shared" / "fp-cache" / "kept", "kept");
  ASSERT_TRUE(open_private_dir(dir / "shared" / "fp-cache"));
  EXPECT_EQ(testing::read_file(dir / "shared" / "fp-cache" / "kept"), "kept");
}

// A descriptor stays usable after its folder has been removed, renamed or replaced, so a kept one
// proves nothing about the path. Each case changes the path behind KeptPrivateDir's back and
// expects the next open to notice and to yield a proper private folder again.
TEST(PrivateDirs, AKeptFolderIsReusedOnlyWhileItStaysWhatItWas) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& outside)> change;
  };
  const Case cases[] = {
      {"removed", [](const fs::path& at, const fs::path&) { fs::remove_all(at); }},
      {"replaced by a link to a folder elsewhere",
       [](const fs::path& at, const fs::path& outside) {
         fs::remove_all(at);
         fs::create_directory_symlink(outside, at);
       }},
      {"replaced by a file",
       [](const fs::path& at, const fs::path&) {
         fs::remove_all(at);
         testing::write_file(at, "x");
       }},
      {"opened to all",
       [](const fs::path& at, const fs::path&) { fs::permissions(at, fs::perms::all); }},
      {"an ancestor removed",
       [](const fs::path& at, const fs::path&) { fs::remove_all(at.parent_path()); }},
  };
  for (const auto& c : cases) {
    testing::TempFolder dir;
    fs::create_directory(dir / "elsewhere");
    testing::write_file(dir / "elsewhere" / "precious", "precious");
    // "shared" is not made here, so the first open has to create both levels, as it must again
    // when the ancestor is removed.
    const fs::path at = dir / "shared" / "fp-cache";
    KeptPrivateDir kept;
    auto first = kept.open(at);
    ASSERT_TRUE(first) << c.what;
    auto again = kept.open(at);
    ASSERT_TRUE(again) << c.what;
    // This compares the pointers inside the two results, not descriptor numbers. Both are still
    // held, so equal pointers mean one shared object.
    EXPECT_EQ(first->get(), again->get()) << c.what << ": an unchanged folder is reused";

    c.change(at, dir / "elsewhere");
    auto reopened = kept.open(at);
    ASSERT_TRUE(reopened) << c.what << ": " << reopened.error().text();
    struct stat info {};
    ASSERT_EQ(::lstat(at.c_str(), &info), 0) << c.what;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.what;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << c.what;
    struct stat through_fd {};
    // The result holds a pointer to the descriptor's owner, hence the extra dereference before
    // get().
    ASSERT_EQ(::fstat((*reopened)->get(), &through_fd), 0);
    EXPECT_EQ(through_fd.st_ino, info.st_ino) << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "elsewhere"), {}), 1) << c.what;
  }
}

TEST(PrivateDirs, AFolderOfAnotherUserIsRefused) {
  testing::TempFolder dir;
  fs::create_directory(dir / "theirs");
  // Giving a folder away needs privileges, so an ordinary user's run skips the test instead of
  // failing it.
  if (::chown((dir / "theirs").c_str(), 65534, 65534) != 0) {
    GTEST_SKIP() << "handing a folder to another user needs root";
  }
  const auto refused = open_private_dir(dir / "theirs");
  ASSERT_FALSE(refused);
  // The text names the folder by its last component, and the error code travels along for callers
  // that decide by code.
  EXPECT_EQ(refused.error().text(), "theirs is not the user's own folder");
  ASSERT_NE(refused.error().find<std::error_code>(), nullptr);
  EXPECT_EQ(*refused.error().find<std::error_code>(), std::errc::operation_not_permitted);
}

}  // namespace
}  // namespace zavo_fs
