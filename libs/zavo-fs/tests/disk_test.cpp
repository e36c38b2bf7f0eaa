/*
 * Checks how sizes are written, how much space a transfer needs and which folder is asked for the
 * free space. The size text and the reserve check are plain functions, so tables of values drive
 * them. The walk up the path runs against FakeVolumes, whose probe answers from a map and notes
 * each question, so a test compares the route as well as the result. The last test uses a real
 * folder and the real system calls, ending with ensure_space_for on a path that does not exist
 * yet.
 */
#include "zavo_fs/disk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "temp_folder.hpp"

namespace zavo_fs::disk {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kAllBits = std::numeric_limits<std::uint64_t>::max();

TEST(FormatSizeTest, WritesBytesWholeAndLargerUnitsWithOneDecimal) {
  // The unit is chosen before rounding: 1048575 bytes are below 1 MiB, so they stay in KB and
  // 1023.999 rounds to "1024.0 KB". TB is the largest unit, which is why 2^50 gives "1024.0 TB"
  // and 2^64 - 1 rounds up to 2^24 TB.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1024 * 1024 - 1, "1024.0 KB"},
      {268'435'456, "256.0 MB"},
      {1'073'741'824, "1.0 GB"},
      {1ULL << 40, "1.0 TB"},
      {1ULL << 50, "1024.0 TB"},
      {kAllBits, "16777216.0 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(CheckSpaceTest, KeepsAReserveOf256MiBFree) {
  struct Case {
    std::uint64_t free;
    std::uint64_t needed;
    std::optional<std::string> message;
  };
  // The request plus 256 MiB is held against the free space, and equality passes: 100 + 256 = 356
  // MiB. One byte less than the reserve is refused although both figures print as 256.0 MB. The
  // sum must saturate: if kAllBits + 256 MiB wrapped, it would come to 256 MiB - 1 and fit into 1
  // TiB.
  const std::vector<Case> cases = {
      {300 * kMiB, 100 * kMiB,
       "Nicht genügend Speicherplatz: 356.0 MB benötigt, nur 300.0 MB frei"},
      {400 * kMiB, 100 * kMiB, std::nullopt},
      {356 * kMiB, 100 * kMiB, std::nullopt},
      {256 * kMiB - 1, 0, "Nicht genügend Speicherplatz: 256.0 MB benötigt, nur 256.0 MB frei"},
      {500, 0, "Nicht genügend Speicherplatz: 256.0 MB benötigt, nur 500 B frei"},
      {1ULL << 40, kAllBits,
       "Nicht genügend Speicherplatz: 16777216.0 TB benötigt, nur 1.0 TB frei"},
      {kAllBits, kAllBits, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_space(c.free, c.needed), c.message) << c.free << " free, " << c.needed;
  }
}

// Answers for the paths it was given, records every path it was asked about.
struct FakeVolumes {
  std::map<fs::path, std::uint64_t> free;
  std::vector<fs::path> asked;

  VolumeProbe probe() {
    // The probe holds a pointer to this object, so the FakeVolumes must outlive it. A path is
    // noted before the lookup, so unanswered questions show up in `asked` too.
    return [this](const fs::path& p) -> std::optional<std::uint64_t> {
      asked.push_back(p);
      if (auto found = free.find(p); found != free.end()) return found->second;
      return std::nullopt;
    };
  }
};

TEST(AvailableSpaceTest, AsksTheNearestAncestorThatAnswers) {
  FakeVolumes volumes;
  volumes.free["/home"] = 4096;
  EXPECT_EQ(available_space("/home/user/new/file.txt", volumes.probe()), 4096u);
  EXPECT_EQ(volumes.asked, (std::vector<fs::path>{"/home/user/new/file.txt", "/home/user/new",
                                                  "/home/user", "/home"}));
}

TEST(AvailableSpaceTest, WalkEndsAtTheRootOrTheFirstRelativeComponent) {
  // The parent of "/" is "/" again, so the walk has to stop there by itself. The empty parent of
  // "a" is not asked, but an empty start path is asked once.
  const std::vector<std::pair<fs::path, std::vector<fs::path>>> cases = {
      {"/a/b", {"/a/b", "/a", "/"}},
      {"/", {"/"}},
      {"a/b", {"a/b", "a"}},
      {"", {""}},
  };
  for (const auto& [start, expected] : cases) {
    FakeVolumes volumes;
    EXPECT_EQ(available_space(start, volumes.probe()), std::nullopt) << start;
    EXPECT_EQ(volumes.asked, expected) << start;
  }
}

TEST(AvailableSpaceTest, MeasuresARealFolderThatDoesNotExistYetThroughItsAncestor) {
  testing::TempFolder folder;
  // volume_free_bytes measures just the path it is given; climbing to an existing ancestor is the
  // work of available_space.
  EXPECT_EQ(volume_free_bytes(folder / "not/yet/there"), std::nullopt);
  EXPECT_TRUE(volume_free_bytes(folder.path()).has_value());
  EXPECT_TRUE(available_space(folder / "not/yet/there").has_value());
  // The C call must not measure "x" in place of the whole name.
  EXPECT_EQ(volume_free_bytes(folder / "x\0y"s), std::nullopt);
  // The name with the NUL in it counts as one that gives no answer, so its parent is measured.
  EXPECT_TRUE(available_space(folder / "x\0y"s).has_value());
  // An open folder is measured through its descriptor, the same volume as its path.
  const int open_folder = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(open_folder, 0);
  EXPECT_TRUE(open_volume_free_bytes(open_folder).has_value());
  ::close(open_folder);
  EXPECT_EQ(open_volume_free_bytes(-1), std::nullopt);

  // No real volume has 16 EiB free, so the largest request is always refused.
  const auto refusal = ensure_space_for(folder / "not/yet/there", kAllBits);
  ASSERT_TRUE(refusal.has_value());
  // The text is compared up to the free figure, which depends on the machine.
  EXPECT_TRUE(refusal->starts_with("Nicht genügend Speicherplatz: 16777216.0 TB benötigt, nur "));
}

}  // namespace
}  // namespace zavo_fs::disk
