/*
 * Checks how long to wait after a failure, under two separate rules. `PollBackoff` is stateful:
 * `on_failure` advances its failure count and applies a jitter value passed by the caller, so call
 * order matters. `retry_delay_secs` depends only on the error and an attempt number, and
 * `retry_delay_secs_for_chain` first finds the typed error inside a chain. Further tests cover
 * time sums that clamp instead of overflowing, and the random jitter source. Fixed jitter values
 * keep the expected delays exact.
 */
#include "zavo_sync/backoff.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

namespace zavo_sync::backoff {
namespace {

using zavo_core::ErrorChain;
using zavo_core::error::Error;
using zavo_core::time::Timestamp;

// Starts a fresh counter on each call, so the first delay is that of a first failure. A null
// `error` takes the generic schedule.
std::vector<std::uint64_t> consecutive_failures(int count, const Error* error, double jitter) {
  PollBackoff backoff;
  std::vector<std::uint64_t> delays;
  for (int i = 0; i < count; ++i) delays.push_back(backoff.on_failure(error, jitter));
  return delays;
}

TEST(PollBackoff, GenericFailuresDoubleFromFiveSecondsUpToExactlyFiveMinutes) {
  const Error network = Error::network("connection refused");
  // The nominal delay is 5 s doubled per failure, and jitter scales it by 0.8 to 1.2. Past 300 the
  // cap is returned without jitter: the seventh is 5 * 64 = 320, which gives 300 here and not 320
  // * 0.8 = 256.
  EXPECT_EQ(consecutive_failures(9, &network, 0.0),
            (std::vector<std::uint64_t>{4, 8, 16, 32, 64, 128, 300, 300, 300}));
  EXPECT_EQ(consecutive_failures(9, nullptr, 1.0),
            (std::vector<std::uint64_t>{6, 12, 24, 48, 96, 192, 300, 300, 300}));
  EXPECT_EQ(consecutive_failures(7, nullptr, 0.5),
            (std::vector<std::uint64_t>{5, 10, 20, 40, 80, 160, 300}));
  // Out-of-range jitter is clamped; NaN counts as no jitter.
  EXPECT_EQ(consecutive_failures(2, nullptr, 7.0), (std::vector<std::uint64_t>{6, 12}));
  EXPECT_EQ(consecutive_failures(2, nullptr, -3.0), (std::vector<std::uint64_t>{4, 8}));
  EXPECT_EQ(consecutive_failures(2, nullptr, std::nan("")), (std::vector<std::uint64_t>{4, 8}));
}

TEST(PollBackoff, GatewayErrorsWaitOneToFiveMinutesOnEveryAttempt) {
  for (const std::uint16_t status : {502, 503, 504}) {
    const Error gateway = Error::Api{status, "bad gateway"};
    EXPECT_EQ(consecutive_failures(3, &gateway, 0.0), (std::vector<std::uint64_t>{60, 60, 60}));
    EXPECT_EQ(consecutive_failures(3, &gateway, 1.0), (std::vector<std::uint64_t>{300, 300, 300}));
    // Jitter moves linearly through the range: 60 + 0.5 * 240 = 180.
    EXPECT_EQ(consecutive_failures(1, &gateway, 0.5), (std::vector<std::uint64_t>{180}));
  }
  // Other statuses take the generic branch.
  const Error server = Error::Api{500, ""};
  EXPECT_EQ(consecutive_failures(2, &server, 0.0), (std::vector<std::uint64_t>{4, 8}));
}

TEST(PollBackoff, RateLimitsWaitExactlyTheServersDelayWithoutCapAndStillCount) {
  PollBackoff backoff;
  const Error long_limit = Error::RateLimited{1'000};
  const Error short_limit = Error::RateLimited{3};
  const Error huge_limit = Error::RateLimited{std::numeric_limits<std::uint64_t>::max()};
  EXPECT_EQ(backoff.on_failure(&long_limit, 0.9), 1'000u);
  EXPECT_EQ(backoff.on_failure(&short_limit, 0.9), 3u);
  EXPECT_EQ(backoff.on_failure(&huge_limit, 0.0), std::numeric_limits<std::uint64_t>::max());
  // Rate limits ignore jitter but still raise the count, so the generic delay below is 5 * 8 = 40,
  // scaled by 0.8 to 32.
  EXPECT_EQ(backoff.failures, 3u);
  // The next generic failure is the fourth in a row.
  EXPECT_EQ(backoff.on_failure(nullptr, 0.0), 32u);
}

TEST(PollBackoff, TheFailureCountStopsAtItsLargestValue) {
  // An increment that wrapped to zero here would drop the delay back to the start of the schedule.
  PollBackoff backoff{std::numeric_limits<std::uint32_t>::max()};
  EXPECT_EQ(backoff.on_failure(nullptr, 0.0), 300u);
  EXPECT_EQ(backoff.failures, std::numeric_limits<std::uint32_t>::max());
}

TEST(RetryDelay, GrowsFivefoldFromTwentyFiveSecondsWithItsCaps) {
  struct Case {
    std::int64_t attempts;
    std::int64_t generic;
    std::int64_t forbidden;
  };
  // The generic delay is 25 * 5^attempts: 5 attempts give 78'125, while 6 would give 390'625 and
  // are cut to a day. A 403 follows the same curve up to an hour. Negative attempts count as zero,
  // and the largest value must reach the cap without overflowing.
  const Case cases[] = {
      {std::numeric_limits<std::int64_t>::min(), 25, 25},
      {-1, 25, 25},
      {0, 25, 25},
      {1, 125, 125},
      {2, 625, 625},
      {3, 3'125, 3'125},
      {4, 15'625, 3'600},
      {5, 78'125, 3'600},
      {6, 86'400, 3'600},
      {12, 86'400, 3'600},
      {std::numeric_limits<std::int64_t>::max(), 86'400, 3'600},
  };
  const Error generic = Error::network("reset");
  const Error server = Error::Api{500, "boom"};
  const Error forbidden = Error::Api{403, "no"};
  for (const auto& c : cases) {
    EXPECT_EQ(retry_delay_secs(generic, c.attempts), c.generic) << c.attempts;
    EXPECT_EQ(retry_delay_secs(server, c.attempts), c.generic) << c.attempts;
    EXPECT_EQ(retry_delay_secs(forbidden, c.attempts), c.forbidden) << c.attempts;
  }
}

TEST(RetryDelay, FixedRulesForLocksTooLargeOrUnsupportedContentAndRateLimits) {
  for (const std::int64_t attempts : {0, 3, 9}) {
    EXPECT_EQ(retry_delay_secs(Error::Api{413, ""}, attempts), 86'400);
    EXPECT_EQ(retry_delay_secs(Error::Api{415, ""}, attempts), 86'400);
    EXPECT_EQ(retry_delay_secs(Error::Locked{7}, attempts), 300);
    EXPECT_EQ(retry_delay_secs(Error::RateLimited{1'000}, attempts), 1'000);
    // Short server delays are raised to 5 s here, whereas `PollBackoff` returns the 3 unchanged.
    EXPECT_EQ(retry_delay_secs(Error::RateLimited{3}, attempts), 5);
  }
  // The server's delay is unsigned and the result signed, so it must clamp rather than turn
  // negative.
  EXPECT_EQ(retry_delay_secs(Error::RateLimited{std::numeric_limits<std::uint64_t>::max()}, 0),
            std::numeric_limits<std::int64_t>::max());
}

TEST(RetryDelay, AChainIsDecidedByItsTypedErrorWhateverItsContext) {
  const ErrorChain locked = ErrorChain(Error::Locked{1}).context("upload").context("job");
  EXPECT_EQ(retry_delay_secs_for_chain(locked, 0), 300);
  // With no typed error in the chain, the generic curve applies: 25 * 5^2 = 625 at attempt 2.
  const ErrorChain untyped = ErrorChain(std::make_error_code(std::errc::io_error)).context("read");
  EXPECT_EQ(retry_delay_secs_for_chain(untyped, 0), 25);
  EXPECT_EQ(retry_delay_secs_for_chain(untyped, 2), 625);
  EXPECT_EQ(retry_delay_secs_for_chain(untyped, 40), 86'400);
}

TEST(SaturatingTime, SumsStopAtTheEdgesOfTheRepresentableRange) {
  const Timestamp now{std::chrono::seconds{1'700'000'000}};
  EXPECT_EQ(saturating_add(now, 25), now + std::chrono::seconds{25});
  EXPECT_EQ(saturating_add(now, std::numeric_limits<std::int64_t>::max()), Timestamp::max());
  EXPECT_EQ(saturating_add(now, std::numeric_limits<std::int64_t>::min()), Timestamp::min());
  EXPECT_EQ(saturating_add(Timestamp::max() - std::chrono::seconds{1}, 5), Timestamp::max());

  EXPECT_EQ(representable_delay(now, 86'400), 86'400);
  // A delay that does not fit is cut to the whole seconds left before the end of the range.
  const std::int64_t most = representable_delay(now, std::numeric_limits<std::int64_t>::max());
  EXPECT_LT(most, std::numeric_limits<std::int64_t>::max());
  // `most` more seconds still fit, one more would pass the end.
  EXPECT_LE(now.floor_seconds() + most, Timestamp::max().floor_seconds());
  EXPECT_GT(now.floor_seconds() + most + 1, Timestamp::max().floor_seconds());
  EXPECT_EQ(representable_delay(Timestamp::max(), 10), 0);
}

TEST(Jitter, RandomValuesStayWithinTheUnitInterval) {
  const JitterSource jitter = random_jitter();
  for (int i = 0; i < 1'000; ++i) {
    const double value = jitter();
    ASSERT_GE(value, 0.0);
    ASSERT_LE(value, 1.0);
  }
}

}  // namespace
}  // namespace zavo_sync::backoff
