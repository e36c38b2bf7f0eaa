/*
 * Checks hashing a file and cutting it into chunks, both by path and through an open descriptor.
 * Each test writes its files into its own temporary folder and compares the results with fixed
 * values, with slices of the content or with the one-shot digest of the same bytes. The error
 * tests tell apart a file that cannot be opened, which is Io, from numbers that make no offset,
 * which is Other. The last test runs both operations on one descriptor to show that they neither
 * depend on its position nor move it.
 */
#include "zavo_api/chunked.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <stop_token>
#include <string>

#include "temp_folder.hpp"
#include "zavo_core/unique_fd.hpp"

namespace zavo_api::chunked {
namespace {

using zavo_core::error::Error;
using zavo_fs::testing::TempFolder;
using zavo_fs::testing::write_file;

// The i / 7 term keeps the bytes from repeating every 256: positions 0 and 256 hold 0 and 36,
// where i * 131 alone would give 0 twice. A block read from the wrong place therefore shows up.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return out;
}

TEST(Sha256File, MatchesKnownDigestsAndTheOneShotDigestAcrossBufferBoundaries) {
  const TempFolder dir;
  struct Case {
    std::string content;
    std::string expected;  // empty: compare with the one-shot digest
  };
  // The last two sizes are exactly one kHashBufferBytes, and two of them with 17 bytes left over
  // for a short final read.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {pattern(kHashBufferBytes), ""},
      {pattern(2 * kHashBufferBytes + 17), ""},
  };
  for (const auto& c : cases) {
    write_file(dir / "f", c.content);
    const auto sum = sha256_file(dir / "f");
    ASSERT_TRUE(sum) << sum.error().text();
    EXPECT_EQ(*sum, c.expected.empty() ? sha256_hex(c.content).value() : c.expected)
        << "size " << c.content.size();
  }
}

TEST(Sha256File, MissingFileIsAnIoError) {
  const TempFolder dir;
  const auto sum = sha256_file(dir / "missing");
  ASSERT_FALSE(sum);
  ASSERT_NE(sum.error().typed(), nullptr);
  const auto* io = sum.error().typed()->get_if<Error::Io>();
  ASSERT_NE(io, nullptr);
  // The code inside Io keeps the system's reason, so callers can tell a missing file from other
  // read failures.
  EXPECT_EQ(io->error.code, std::errc::no_such_file_or_directory);
}

TEST(Sha256File, StopRequestEndsTheRead) {
  const TempFolder dir;
  write_file(dir / "f", "content");
  std::stop_source stop;
  // Stopped before the call, so the outcome does not depend on timing. The file exists and is
  // readable, which leaves the stop as the only reason to fail.
  stop.request_stop();
  const auto sum = sha256_file(dir / "f", stop.get_token());
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().text(), "checksum cancelled");
}

TEST(ReadChunk, CutsTheFileIntoChunksOfTheSessionSize) {
  const TempFolder dir;
  write_file(dir / "ten", "0123456789");
  write_file(dir / "empty", "");
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* file;
    std::int64_t index;
    std::int64_t size;
    std::string expected;
  };
  // A chunk starts at index * size: index 2 of size 4 starts at byte 8 and finds two bytes. The
  // offset for index 1 of kMax / 2 still fits in 64 bits and is simply past the end.
  const Case cases[] = {
      {"ten", 0, 4, "0123"},
      {"ten", 1, 4, "4567"},
      {"ten", 2, 4, "89"},  // short last chunk
      {"ten", 3, 4, ""},    // past the end: empty, no error
      {"ten", 1, 5, "56789"},
      {"ten", 2, 5, ""},  // exact multiple: no short chunk after the last
      {"ten", 0, 10, "0123456789"},
      {"ten", 0, kMax, "0123456789"},  // a huge size allocates only what is there
      {"ten", 1, kMax / 2, ""},
      {"empty", 0, 4, ""},
  };
  for (const auto& c : cases) {
    const auto bytes = read_chunk(dir / c.file, c.index, c.size);
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(*bytes, c.expected) << c.file << " chunk " << c.index << " of " << c.size;
  }
}

TEST(ReadChunk, RefusesSizesAndIndexesThatMakeNoOffsetBeforeOpeningTheFile) {
  const TempFolder dir;  // the file does not exist: the check comes first
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t index;
    std::int64_t size;
  };
  // Zero and negative numbers come first, then products that overflow. kMax / 1024 + 1 is 2^53,
  // and times 1024 that is 2^63, one more than kMax.
  const Case cases[] = {{0, 0}, {0, -1}, {-1, 4}, {2, kMax}, {kMax, 2}, {kMax / 1024 + 1, 1024}};
  for (const auto& c : cases) {
    const auto bytes = read_chunk(dir / "missing", c.index, c.size);
    ASSERT_FALSE(bytes) << "chunk " << c.index << " of " << c.size;
    ASSERT_NE(bytes.error().typed(), nullptr);
    // Opening the missing file would give Io, so Other proves that the numbers were checked first.
    EXPECT_TRUE(bytes.error().typed()->is<Error::Other>()) << bytes.error().text();
  }
}

TEST(ReadChunk, MissingFileIsAnIoError) {
  const TempFolder dir;
  const auto bytes = read_chunk(dir / "missing", 0, 4);
  ASSERT_FALSE(bytes);
  ASSERT_NE(bytes.error().typed(), nullptr);
  EXPECT_TRUE(bytes.error().typed()->is<Error::Io>());
}

TEST(OpenFileReaders, ReadTheOpenedFileWhateverItsNameLeadsToLater) {
  const TempFolder dir;
  // 3005 bytes make three full chunks of 1000 and a last one of 5.
  const std::string content = pattern(3 * 1000 + 5);
  write_file(dir / "f", content);
  write_file(dir / "elsewhere", "not these bytes");
  // Opened before the name is replaced. On POSIX systems an open descriptor keeps the file's data
  // readable after its name is removed.
  const zavo_core::UniqueFd file(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  // The name now leads somewhere else; the open file is still the one read.
  std::filesystem::remove(dir / "f");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "f");

  // The checksum and the chunks come from one descriptor, in any order,
  // without moving its position.
  std::string chunks;
  for (const std::int64_t index : {2, 0, 3, 1}) {
    const auto bytes = read_chunk(file.get(), index, 1000);
    ASSERT_TRUE(bytes) << bytes.error().text();
    // substr shortens its count at the end, so index 3 expects the last 5 bytes.
    EXPECT_EQ(*bytes, content.substr(static_cast<std::size_t>(index) * 1000, 1000));
  }
  const auto sum = sha256_file(file.get());
  ASSERT_TRUE(sum) << sum.error().text();
  EXPECT_EQ(*sum, sha256_hex(content).value());
  // Seeking by 0 from the current place reports the position without changing it.
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 0);
  // Chunk 4 would start at 4000, past the 3005 bytes. Next, the descriptor form refuses a negative
  // index as the path form does.
  EXPECT_EQ(read_chunk(file.get(), 4, 1000).value(), "");
  EXPECT_FALSE(read_chunk(file.get(), -1, 1000));
}

}  // namespace
}  // namespace zavo_api::chunked
