// Time values, RFC 3339 text, and the injectable clock.
//
// Every stored or exchanged time is an instant in UTC with nanosecond
// precision. Text comes in two written forms: the store's ("+00:00" offset)
// and the JSON that leaves the engine ("Z"); both write a fraction of a second
// only when it is not zero, with 3, 6 or 9 digits, as few as represent it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zavo_core::time {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class UtcSuffix { PlusZero, Z };

// "2024-01-02T03:04:05.500+00:00" (PlusZero) or "2024-01-02T03:04:05.500Z" (Z).
[[nodiscard]] std::string format_rfc3339(Timestamp t, UtcSuffix suffix);

// Reads an RFC 3339 date-time and yields its UTC instant. Accepts 't' or a
// space in place of 'T', 'z', and "UTC" in any case as the offset; an offset
// is required. A text of another form, or a date or time that does not
// exist, yields nothing.
[[nodiscard]] std::optional<Timestamp> parse_rfc3339(std::string_view text);

// Whole seconds since the Unix epoch, the fraction dropped (toward the past).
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
