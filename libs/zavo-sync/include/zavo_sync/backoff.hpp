// When to try again after a failure. The API client never retries; the
// engine does, by two rules:
//   - the poll back-off: the delay before the next poll of the change feed
//     after polls that failed in a row (with jitter, capped at five minutes);
//   - the job retry delay: when a failed job of the queue is due again,
//     growing with the job's attempt count (capped at one day).
// Both look at the typed error in the failure's chain; anything else takes
// the generic branch. Delays that come from outside (a server's retry-after)
// are taken as given but never overflow: every sum here saturates.
#pragma once

#include <cstdint>
#include <functional>

#include "zavo_core/error.hpp"
#include "zavo_core/time.hpp"

namespace zavo_sync::backoff {

// Counts the polls that failed in a row. The run loop owns one and resets
// `failures` to 0 after every successful poll.
struct PollBackoff {
  std::uint32_t failures = 0;

  // Counts one more failure and yields the delay in whole seconds before the
  // next poll. `jitter` is a random value in [0, 1] (values outside are
  // clamped): rate limits wait exactly the server's retry-after; 502, 503 and
  // 504 wait 60 to 300 s; anything else 5 s doubling per failure, jittered
  // by 0.8 to 1.2, up to exactly 300 s.
  [[nodiscard]] std::uint64_t on_failure(const zavo_core::error::Error* error, double jitter);
};

// Seconds until a job that failed with `error` after `attempts` earlier
// failures runs again: 25 × 5^attempts up to one day (an hour for 403), a
// day for 413 and 415, five minutes for a lock, and the server's
// retry-after (at least 5 s) for a rate limit.
[[nodiscard]] std::int64_t retry_delay_secs(const zavo_core::error::Error& error,
                                            std::int64_t attempts);

// The same for a whole chain: its typed error decides, and a chain without
// one takes the generic rule.
[[nodiscard]] std::int64_t retry_delay_secs_for_chain(const zavo_core::ErrorChain& chain,
                                                      std::int64_t attempts);

// `from` plus `seconds`, saturating at the earliest and latest instant a
// Timestamp can hold instead of overflowing.
[[nodiscard]] zavo_core::time::Timestamp saturating_add(zavo_core::time::Timestamp from,
                                                        std::int64_t seconds);

// `seconds` cut down so that `from` plus the result is still a Timestamp;
// for handing a delay to code that adds it to the current time itself.
[[nodiscard]] std::int64_t representable_delay(zavo_core::time::Timestamp from,
                                               std::int64_t seconds);

// A source of jitter values in [0, 1]. Tests pass a fixed value.
using JitterSource = std::function<double()>;

// Uniformly distributed values in [0, 1) from a generator seeded from the
// system's random device. Safe to call from any thread.
[[nodiscard]] JitterSource random_jitter();

}  // namespace zavo_sync::backoff
