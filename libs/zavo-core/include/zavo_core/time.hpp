// Time values, RFC 3339 text, and the injectable clock.
//
// Every stored or exchanged time is an instant in UTC with nanosecond
// precision, from year 0000 to 9999, so that every date-time text has its
// exact instant: a lock that "never expires" (9999-12-31) or an item made "at
// the beginning" (0001-01-01) reads as it was written. Narrower clocks are
// reached through saturating conversions. Text comes in two written forms: the store's ("+00:00"
// offset) and the JSON that leaves the engine ("Z"); both write a fraction of a second only when it
// is not zero, with 3, 6 or 9 digits, as few as represent it.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <mutex>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>

namespace zavo_core::time {

// An instant in UTC, to the nanosecond, anywhere from 0000-01-01T00:00:00Z
// (`min()`) to 9999-12-31T23:59:59.999999999Z (`max()`): every instant a
// date-time text can name. Adding or subtracting a duration saturates at
// those ends instead of overflowing. The difference of two instants is in
// std::chrono::nanoseconds, which spans about 292 years either way; a larger
// difference saturates at its ends.
//
// A plain value, made from any std::chrono::sys_time (the system clock's
// time points) and compared and moved by std::chrono durations:
//
//   Timestamp t = std::chrono::sys_days{2024y / 1 / 2};
//   t += std::chrono::hours{3};
class Timestamp {
 public:
  using duration = std::chrono::nanoseconds;

  // 1970-01-01T00:00:00Z.
  constexpr Timestamp() = default;
  template <class Duration>
  constexpr Timestamp(std::chrono::sys_time<Duration> t)  // NOLINT: implicit on purpose
      : nanos_(saturate(wide(t.time_since_epoch()))) {}
  // The instant `since_epoch` after 1970-01-01T00:00:00Z.
  template <class Rep, class Period>
  constexpr explicit Timestamp(std::chrono::duration<Rep, Period> since_epoch)
      : nanos_(saturate(wide(since_epoch))) {}

  [[nodiscard]] static constexpr Timestamp min() { return from_wide(kMinNanos); }
  [[nodiscard]] static constexpr Timestamp max() { return from_wide(kMaxNanos); }

  // Nanoseconds since 1970, saturating at the ends of std::chrono::nanoseconds
  // (exact from 1677 to 2262). For the whole span use `unix_seconds`.
  [[nodiscard]] constexpr std::chrono::nanoseconds time_since_epoch() const {
    return std::chrono::nanoseconds{narrow(nanos_)};
  }

  template <class Rep, class Period>
  constexpr Timestamp& operator+=(std::chrono::duration<Rep, Period> by) {
    nanos_ = saturate(nanos_ + wide(by));
    return *this;
  }
  template <class Rep, class Period>
  constexpr Timestamp& operator-=(std::chrono::duration<Rep, Period> by) {
    nanos_ = saturate(nanos_ - wide(by));
    return *this;
  }
  template <class Rep, class Period>
  [[nodiscard]] friend constexpr Timestamp operator+(Timestamp t,
                                                     std::chrono::duration<Rep, Period> by) {
    return t += by;
  }
  template <class Rep, class Period>
  [[nodiscard]] friend constexpr Timestamp operator+(std::chrono::duration<Rep, Period> by,
                                                     Timestamp t) {
    return t += by;
  }
  template <class Rep, class Period>
  [[nodiscard]] friend constexpr Timestamp operator-(Timestamp t,
                                                     std::chrono::duration<Rep, Period> by) {
    return t -= by;
  }
  [[nodiscard]] friend constexpr std::chrono::nanoseconds operator-(Timestamp a, Timestamp b) {
    return std::chrono::nanoseconds{narrow(a.nanos_ - b.nanos_)};
  }
  friend constexpr bool operator==(const Timestamp&, const Timestamp&) = default;
  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;

  // Whole seconds since 1970, toward the past, and the nanoseconds past that
  // second (0 to 999,999,999).
  [[nodiscard]] constexpr std::int64_t floor_seconds() const {
    Wide seconds = nanos_ / kPerSecond;
    if (nanos_ % kPerSecond < 0) --seconds;
    return static_cast<std::int64_t>(seconds);
  }
  [[nodiscard]] constexpr std::int64_t subsecond_nanos() const {
    return static_cast<std::int64_t>(nanos_ - Wide{floor_seconds()} * kPerSecond);
  }

 private:
  __extension__ using Wide = __int128;
  static constexpr Wide kPerSecond = 1'000'000'000;
  // 0000-01-01 and 10000-01-01 as days since 1970-01-01.
  static constexpr Wide kMinNanos = Wide{-719'528} * 86'400 * kPerSecond;
  static constexpr Wide kMaxNanos = Wide{2'932'897} * 86'400 * kPerSecond - 1;

  template <class Rep, class Period>
  static constexpr Wide wide(std::chrono::duration<Rep, Period> d) {
    static_assert(std::chrono::treat_as_floating_point_v<Rep> == false,
                  "instants are counted in whole units");
    using Nanos = std::ratio_divide<Period, std::nano>;
    static_assert(Nanos::den == 1, "finer than a nanosecond");
    return Wide{d.count()} * Wide{Nanos::num};
  }
  static constexpr Wide saturate(Wide nanos) {
    return nanos < kMinNanos ? kMinNanos : nanos > kMaxNanos ? kMaxNanos : nanos;
  }
  static constexpr std::int64_t narrow(Wide nanos) {
    constexpr Wide lo = std::numeric_limits<std::int64_t>::min();
    constexpr Wide hi = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(nanos < lo ? lo : nanos > hi ? hi : nanos);
  }
  static constexpr Timestamp from_wide(Wide nanos) {
    Timestamp t;
    t.nanos_ = nanos;
    return t;
  }

  Wide nanos_ = 0;
};

// The RFC 3339 text in UTC ("Z"), for test failure messages and logs.
std::ostream& operator<<(std::ostream& out, const Timestamp& t);

enum class UtcSuffix { PlusZero, Z };

// "2024-01-02T03:04:05.500+00:00" (PlusZero) or "2024-01-02T03:04:05.500Z" (Z).
[[nodiscard]] std::string format_rfc3339(Timestamp t, UtcSuffix suffix);

// Reads an RFC 3339 date-time and yields its UTC instant. Accepts 't' or a
// space in place of 'T', 'z', and "UTC" in any case as the offset; an offset
// is required. A text of another form, or a date or time that does not
// exist, yields nothing. A leap second ("23:59:60") reads as the second
// that follows it, since the instant it names has no place of its own.
[[nodiscard]] std::optional<Timestamp> parse_rfc3339(std::string_view text);

// Whole seconds since the Unix epoch, the fraction dropped (toward the past).
// Every Timestamp has one.
[[nodiscard]] std::int64_t unix_seconds(Timestamp t);

// The source of "now". Production code uses system_clock(); tests hand a
// ManualClock to whatever they drive and advance it instead of sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, for stored and displayed times.
  [[nodiscard]] virtual Timestamp now() const = 0;
  // Monotonic time, for deadlines and intervals.
  [[nodiscard]] virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

// The real clocks. Thread-safe; lives for the whole program.
[[nodiscard]] const Clock& system_clock();

// A clock that only moves when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Timestamp start = Timestamp{std::chrono::seconds{1'700'000'000}});
  [[nodiscard]] Timestamp now() const override;
  [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override;
  void advance(std::chrono::nanoseconds by);
  void set(Timestamp to);

 private:
  mutable std::mutex mutex_;
  Timestamp wall_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace zavo_core::time
