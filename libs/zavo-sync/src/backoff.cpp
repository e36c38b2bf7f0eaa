/*
 * Works out how many seconds to wait after a failed poll or a failed job. PollBackoff keeps a
 * failure count that drives a doubling, jittered delay, while the job delays keep no state and
 * grow with the attempt count the caller passes in. In both, a rate-limit error's own delay takes
 * the place of the growth.
 */
#include "zavo_sync/backoff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <random>

namespace zavo_sync::backoff {

namespace {

using zavo_core::error::Error;
using zavo_core::time::Timestamp;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// 25 × 5^k with k = attempts clamped to 0..12, capped at `cap`.
std::int64_t growing_delay(std::int64_t attempts, std::int64_t cap) {
  const std::int64_t k = std::clamp<std::int64_t>(attempts, 0, 12);
  std::int64_t delay = 25;
  // Stops growing once the cap is reached: with a cap of 3600, attempts 3 gives 3125, and attempts
  // 4 reaches 15625 and is cut to 3600.
  for (std::int64_t i = 0; i < k && delay < cap; ++i) delay *= 5;
  return std::min(delay, cap);
}

}  // namespace

std::uint64_t PollBackoff::on_failure(const Error* error, double jitter) {
  // Counted before the error is looked at, so rate-limited failures also lengthen later delays.
  // The count sticks at its maximum instead of wrapping to 0.
  if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
  // std::clamp would let NaN through, so it is replaced by 0 first.
  const double j = std::isnan(jitter) ? 0.0 : std::clamp(jitter, 0.0, 1.0);

  if (error != nullptr) {
    if (const auto* limited = error->get_if<Error::RateLimited>()) {
      // Taken exactly as the server sent it; no arithmetic, so no rounding.
      return limited->retry_after_seconds;
    }
  }

  double delay = 0;
  const auto* api = error != nullptr ? error->get_if<Error::Api>() : nullptr;
  if (api != nullptr && (api->status == 502 || api->status == 503 || api->status == 504)) {
    delay = 60.0 + 240.0 * j;
  } else {
    const int exponent = static_cast<int>(std::min<std::uint32_t>(failures - 1, 16));
    // Failures 1, 2 and 3 give 5, 10 and 20 s; the seventh would give 320 and is held at 300.
    // Jitter scales shorter delays by 0.8 to 1.2, so the sixth, 160, lands between 128 and 192.
    delay = std::min(5.0 * std::ldexp(1.0, exponent), 300.0);
    if (delay < 300.0) delay *= j * 0.4 + 0.8;
  }

  const double rounded = std::round(delay);
  if (!(rounded > 0)) return 0;
  // 2^64 is the first double beyond the unsigned 64-bit range.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

std::int64_t retry_delay_secs(const Error& error, std::int64_t attempts) {
  if (error.is<Error::Locked>()) return 300;
  if (const auto* limited = error.get_if<Error::RateLimited>()) {
    const std::uint64_t after = limited->retry_after_seconds;
    const std::int64_t seconds = after > static_cast<std::uint64_t>(kInt64Max)
                                     ? kInt64Max
                                     : static_cast<std::int64_t>(after);
    // Unlike the poll delay, a job's server-given delay is raised to at least 5 s.
    return std::max<std::int64_t>(seconds, 5);
  }
  if (const auto* api = error.get_if<Error::Api>()) {
    if (api->status == 403) return growing_delay(attempts, 3'600);
    if (api->status == 413 || api->status == 415) return 86'400;
  }
  return growing_delay(attempts, 86'400);
}

std::int64_t retry_delay_secs_for_chain(const zavo_core::ErrorChain& chain, std::int64_t attempts) {
  if (const Error* typed = chain.typed()) return retry_delay_secs(*typed, attempts);
  return growing_delay(attempts, 86'400);
}

Timestamp saturating_add(Timestamp from, std::int64_t seconds) {
  // Timestamp arithmetic saturates at its ends by itself.
  return from + std::chrono::seconds{seconds};
}

std::int64_t representable_delay(Timestamp from, std::int64_t seconds) {
  // Whole seconds between `from` and the end in the delay's direction; both
  // are whole seconds of at most about 2^38, so the difference fits.
  const Timestamp limit = seconds < 0 ? Timestamp::min() : Timestamp::max();
  const std::int64_t room = limit.floor_seconds() - from.floor_seconds();
  // Both values are negative or zero here, so the larger one is the shorter step back.
  if (seconds < 0) return room > seconds ? room : seconds;
  return room < seconds ? room : seconds;
}

JitterSource random_jitter() {
  struct Generator {
    std::mutex mutex;
    std::mt19937_64 engine{std::random_device{}()};
    std::uniform_real_distribution<double> unit{0.0, 1.0};
  };
  // Copies of the returned function share this one generator, and drawing changes its state, hence
  // the mutex.
  auto generator = std::make_shared<Generator>();
  return [generator] {
    std::lock_guard lock(generator->mutex);
    return generator->unit(generator->engine);
  };
}

}  // namespace zavo_sync::backoff
