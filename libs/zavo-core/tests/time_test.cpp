#include "zavo_core/time.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zavo_core::time {
namespace {

using namespace std::chrono;

Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
  return Timestamp{sys_days{year{y} / month{mo} / day{d}}} + hours{h} + minutes{mi} + seconds{s} +
         frac;
}

TEST(Rfc3339, WritesTheFractionOnlyWhenNeededWithThreeSixOrNineDigits) {
  struct Case {
    Timestamp t;
    std::string plus_zero;
    std::string z;
  };
  const Case cases[] = {
      {at(2024, 1, 2, 3, 4, 5), "2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05Z"},
      {at(2024, 1, 2, 3, 4, 5, milliseconds{500}), "2024-01-02T03:04:05.500+00:00",
       "2024-01-02T03:04:05.500Z"},
      {at(2024, 1, 2, 3, 4, 5, microseconds{1500}), "2024-01-02T03:04:05.001500+00:00",
       "2024-01-02T03:04:05.001500Z"},
      {at(2024, 1, 2, 3, 4, 5, nanoseconds{7}), "2024-01-02T03:04:05.000000007+00:00",
       "2024-01-02T03:04:05.000000007Z"},
      {at(1969, 12, 31, 23, 59, 59, milliseconds{250}), "1969-12-31T23:59:59.250+00:00",
       "1969-12-31T23:59:59.250Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t, UtcSuffix::PlusZero), c.plus_zero);
    EXPECT_EQ(format_rfc3339(c.t, UtcSuffix::Z), c.z);
    EXPECT_EQ(parse_rfc3339(c.plus_zero), c.t) << c.plus_zero;
    EXPECT_EQ(parse_rfc3339(c.z), c.t) << c.z;
  }
}

TEST(Rfc3339, ReadsOffsetsAndTheLenientSpellings) {
  struct Case {
    std::string text;
    std::optional<Timestamp> value;
  };
  const Case cases[] = {
      {"2024-01-02T03:04:05+02:00", at(2024, 1, 2, 1, 4, 5)},
      {"2024-01-02 03:04:05.5+02:00", at(2024, 1, 2, 1, 4, 5, milliseconds{500})},
      {"2024-01-02t03:04:05z", at(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02T03:04:05uTc", at(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02T03:04:05-00:30", at(2024, 1, 2, 3, 34, 5)},
      {"2024-01-02T03:04:05.1234567891Z", at(2024, 1, 2, 3, 4, 5, nanoseconds{123456789})},
      {"2024-01-02T03:04:05", std::nullopt},   // no offset
      {"2024-02-30T00:00:00Z", std::nullopt},  // no such day
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-01-02T24:00:00Z", std::nullopt},
      {"2024-01-02T03:04:05.Z", std::nullopt},
      {"2024-01-02T03:04:05Z ", std::nullopt},
      {"2024-1-02T03:04:05Z", std::nullopt},
      {"2024-01-02T03:04:05+2:00", std::nullopt},
      {"not a time", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.value) << c.text;
  EXPECT_TRUE(parse_rfc3339("2024-02-29T00:00:00Z"));
}

TEST(UnixSeconds, DropsTheFractionTowardThePast) {
  EXPECT_EQ(unix_seconds(at(1970, 1, 1, 0, 0, 1, milliseconds{999})), 1);
  EXPECT_EQ(unix_seconds(at(1969, 12, 31, 23, 59, 59, milliseconds{500})), -1);
  EXPECT_EQ(unix_seconds(at(1, 1, 1, 0, 0, 0)), -62'135'596'800);
  EXPECT_EQ(unix_seconds(at(9999, 12, 31, 23, 59, 59, nanoseconds{999'999'999})), 253'402'300'799);
}

// Years far outside what 64 bits of nanoseconds hold (1677 to 2262) keep
// their exact instant, to the nanosecond, through text and back.
TEST(Timestamp, HoldsEveryYearOfTheTextWithItsNanoseconds) {
  for (const char* text :
       {"0000-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "1677-09-21T00:12:43.145224191Z",
        "1677-09-20T00:00:00.000000001Z", "2262-04-12T00:00:00Z", "2300-01-01T00:00:00Z",
        "9999-12-31T23:59:59.999999999Z"}) {
    SCOPED_TRACE(text);
    const auto t = parse_rfc3339(text);
    ASSERT_TRUE(t);
    EXPECT_EQ(format_rfc3339(*t, UtcSuffix::Z), text);
  }
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59.999999999Z"), Timestamp::max());
  EXPECT_EQ(parse_rfc3339("0000-01-01T00:00:00Z"), Timestamp::min());
  EXPECT_LT(*parse_rfc3339("2262-04-12T00:00:00Z"), *parse_rfc3339("2300-01-01T00:00:00Z"));
  EXPECT_EQ(*parse_rfc3339("2300-01-01T00:00:00Z") - *parse_rfc3339("2299-12-31T23:59:59Z"),
            seconds{1});
}

TEST(Timestamp, SaturatesAtTheEndsOfItsSpanAndOfNarrowerClocks) {
  EXPECT_EQ(Timestamp::max() + hours{1}, Timestamp::max());
  EXPECT_EQ(Timestamp::min() - seconds{std::numeric_limits<std::int64_t>::max()}, Timestamp::min());
  EXPECT_EQ(
      format_rfc3339(Timestamp{} + seconds{std::numeric_limits<std::int64_t>::max()}, UtcSuffix::Z),
      "9999-12-31T23:59:59.999999999Z");
  // Past 2262 the nanosecond count of std::chrono saturates; the difference
  // of two far-apart instants too.
  EXPECT_EQ(parse_rfc3339("2300-01-01T00:00:00Z")->time_since_epoch(), nanoseconds::max());
  EXPECT_EQ(Timestamp::min() - Timestamp::max(), nanoseconds::min());
}

TEST(Rfc3339, ALeapSecondReadsAsTheSecondAfterIt) {
  EXPECT_EQ(parse_rfc3339("2016-12-31T23:59:60Z"), at(2017, 1, 1, 0, 0, 0));
  EXPECT_EQ(parse_rfc3339("2016-12-31T23:59:60.5Z"), at(2017, 1, 1, 0, 0, 0, milliseconds{500}));
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:60Z"), Timestamp::max());
  EXPECT_FALSE(parse_rfc3339("2016-12-31T23:59:61Z"));
}

TEST(ManualClock, MovesOnlyWhenAdvanced) {
  ManualClock clock;
  const auto wall = clock.now();
  const auto mono = clock.steady_now();
  clock.advance(seconds{90});
  EXPECT_EQ(clock.now() - wall, seconds{90});
  EXPECT_EQ(clock.steady_now() - mono, seconds{90});
}

}  // namespace
}  // namespace zavo_core::time
