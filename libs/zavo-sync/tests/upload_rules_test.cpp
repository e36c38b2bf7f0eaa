/*
 * Checks the pure functions behind an upload, which need no server or store: the name and MIME
 * type sent for a path, the size of the next chunk, the key under which a session is kept, and the
 * text form of an optional string. Most cases sit on an edge, such as a clamp, a fallback or input
 * that cannot be used as it is.
 */
#include "zavo_sync/upload_rules.hpp"

#include <gtest/gtest.h>

namespace zavo_sync::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(UploadRules, UploadNameIsTheLastRealComponent) {
  EXPECT_EQ(upload_name("/r/Bericht.pdf"), "Bericht.pdf");
  EXPECT_EQ(upload_name("/r/dir/"), "dir");
  // A path without a usable last component, such as the root or "..", falls back to a fixed name.
  EXPECT_EQ(upload_name("/"), "upload.bin");
  EXPECT_EQ(upload_name("/r/.."), "upload.bin");
  // The byte 0xFF is not valid UTF-8 and becomes U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(upload_name(fs::path("/r/a\xff.txt")), "a\xEF\xBF\xBD.txt");
}

TEST(UploadRules, MimeTypeByExtensionIgnoringCase) {
  EXPECT_EQ(mime_type_for("/r/photo.JPG"), "image/jpeg");
  EXPECT_EQ(mime_type_for("/r/photo.jpg"), "image/jpeg");
  EXPECT_EQ(mime_type_for("/r/archive.tar.gz"), "application/gzip");
  EXPECT_EQ(mime_type_for("/r/notes.txt"), "text/plain");
  EXPECT_EQ(mime_type_for("/r/.bashrc"), std::nullopt);  // the only '.' begins the name
  EXPECT_EQ(mime_type_for("/r/README"), std::nullopt);
  EXPECT_EQ(mime_type_for("/r/a."), std::nullopt);
  EXPECT_EQ(mime_type_for("/r/a.unknownext"), std::nullopt);
  EXPECT_EQ(mime_type_for("/"), std::nullopt);
}

TEST(UploadRules, ChunkSizeFollowsTheMeasuredRate) {
  const auto minute = std::chrono::nanoseconds(60s);
  struct Case {
    std::int64_t current;
    std::int64_t bytes;
    std::chrono::nanoseconds elapsed;
    std::chrono::nanoseconds target;
    std::int64_t expected;
  };
  // The expected sizes are the mean of the current size and the size that would fill the target at
  // the measured rate, clamped to 1 to 64 MiB. In the last row 8,388,608 bytes in 60 s give
  // 2,796,202 for 20 s, and the mean with 8,388,608 is 5,592,405.
  const Case cases[] = {
      {8'388'608, 8'388'608, 60s, minute, 8'388'608},   // steady rate
      {8'388'608, 8'388'608, 1s, minute, 67'108'864},   // clamped at 64 MiB
      {8'388'608, 1'048'576, 120s, minute, 4'456'448},  // halfway towards 512 KiB
      {8'388'608, 1'048'575, 1s, minute, 8'388'608},    // too small to measure
      {1'048'576, 1'048'576, 600s, minute, 1'048'576},  // clamped at 1 MiB
      {8'388'608, 8'388'608, -5s, minute, 67'108'864},  // a clock going back counts as 1 ms
      {8'388'608, 8'388'608, 0s, minute, 67'108'864},
      // A twenty-second target shrinks a chunk that took a minute.
      {8'388'608, 8'388'608, 60s, std::chrono::nanoseconds(20s), 5'592'405},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_chunk_size(c.current, c.bytes, c.elapsed, c.target), c.expected)
        << c.bytes << " bytes in " << c.elapsed.count() << " ns";
  }
}

// The expected values are a third of the smaller limit, with a floor of one second for limits of
// zero.
TEST(UploadRules, ChunkExchangesAimWellInsideTheClientLimits) {
  EXPECT_EQ(chunk_exchange_target(60s, 60s), std::chrono::nanoseconds(20s));
  EXPECT_EQ(chunk_exchange_target(60s, 30s), std::chrono::nanoseconds(10s));
  EXPECT_EQ(chunk_exchange_target(0s, 0s), std::chrono::nanoseconds(1s));
}

TEST(UploadRules, SessionKeyTellsDestinationsApart) {
  const UploadDestination new_item{.folder_ulid = "F1"};
  const UploadDestination other_folder{.folder_ulid = "F2"};
  const UploadDestination version_3{.target_item_ulid = "I", .parent_version = 3};
  const UploadDestination version_4{.target_item_ulid = "I", .parent_version = 4};
  // A set drops duplicates, so a size of 6 proves that the keys differ pairwise; even an empty
  // destination gives a key other than the bare path.
  const std::set<std::string> keys{
      upload_session_key("/r/a.txt", new_item),  upload_session_key("/r/a.txt", other_folder),
      upload_session_key("/r/a.txt", version_3), upload_session_key("/r/a.txt", version_4),
      upload_session_key("/r/a.txt", {}),        std::string("/r/a.txt")};
  EXPECT_EQ(keys.size(), 6u);
  EXPECT_EQ(upload_session_key("/r/a.txt", version_3), upload_session_key("/r/a.txt", version_3));
  EXPECT_TRUE(upload_session_key("/r/a.txt", version_3).starts_with("/r/a.txt\n"));
}

TEST(UploadRules, DebugTextEscapes) {
  EXPECT_EQ(debug_text(std::nullopt), "None");
  EXPECT_EQ(debug_text("merge_failed"), "Some(\"merge_failed\")");
  EXPECT_EQ(debug_text("a\"b\\c\nd\x01"), "Some(\"a\\\"b\\\\c\\nd\\u{1}\")");
}

}  // namespace
}  // namespace zavo_sync::engine
