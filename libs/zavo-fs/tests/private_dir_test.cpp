#include "zavo_fs/private_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

  auto made = create_private_dirs(dir / "shared" / "a" / "b");
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(fs::status(dir / "shared" / "a").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "shared" / "a" / "b").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "shared").permissions(), shared_bits);
  EXPECT_TRUE(create_private_dirs(dir / "shared" / "a" / "b"));  // again: nothing to do

  testing::write_file(dir / "file", "x");
  auto blocked = create_private_dirs(dir / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find<std::error_code>(), nullptr);
}

}  // namespace
}  // namespace zavo_fs
