/*
 * Pins down how the start offset is read from a Content-Range header, and how the retry text words
 * a start that differs from the one asked for.
 */
#include "zavo_sync/content_range.hpp"

#include <gtest/gtest.h>

namespace zavo_sync::engine {
namespace {

TEST(ContentRange, OnlyTheExactLowerCaseFormGivesAStart) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::uint64_t> start;
  };
  // What counts is the prefix "bytes ", at most one plus sign and the digits up to a dash or the
  // end. The text behind the dash is not parsed, so a tab passes there, but a control or non-ASCII
  // byte such as \x7f voids the whole header. The largest 64-bit value is read; one more overflows
  // and gives no start.
  const Case cases[] = {
      {"bytes 1000-1999/2000", 1000},
      {"bytes 0-1999/2000", 0},
      {"bytes +1000-1999/2000", 1000},
      {"bytes 1000", 1000},
      {"bytes 1000-", 1000},
      {"bytes 1000-\t1999/2000", 1000},
      {"bytes 18446744073709551615-", 18'446'744'073'709'551'615u},
      {"bytes 18446744073709551616-", std::nullopt},
      {"Bytes 1000-1999/2000", std::nullopt},
      {"bytes  1000-1999/2000", std::nullopt},
      {"bytes=1000-1999/2000", std::nullopt},
      {"bytes -1000/2000", std::nullopt},
      {"bytes +-1000", std::nullopt},
      {"bytes ++1000-", std::nullopt},
      {"bytes 10 00-", std::nullopt},
      {"bytes */2000", std::nullopt},
      {"bytes 1000-1999/2000\x7f", std::nullopt},
      {"bytes 1000-1999/2000\xc3\xa4", std::nullopt},
      {"bytes ", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_range_start(c.header), c.start) << c.header.value_or("<missing>");
  }
}

TEST(ContentRange, TheRetryTextNamesWhatWasReadAndWhatWasAsked) {
  EXPECT_EQ(resumed_elsewhere_text(0, 1000), "server resumed at Some(0) instead of 1000; retrying");
  EXPECT_EQ(resumed_elsewhere_text(std::nullopt, 1000),
            "server resumed at None instead of 1000; retrying");
}

}  // namespace
}  // namespace zavo_sync::engine
