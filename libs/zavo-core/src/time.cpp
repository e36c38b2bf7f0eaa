/*
 * Converts timestamps to and from RFC 3339 text and supplies the clocks that give them. Formatting
 * writes UTC, with a fraction when there is one. Parsing reads the text from left to right with a
 * small cursor, then checks the ranges, and last subtracts the zone offset to reach UTC. One clock
 * reads the system; the other holds a wall time and a steady time behind a mutex and moves when
 * told to.
 */
#include "zavo_core/time.hpp"

#include <cstdio>
#include <ostream>

namespace zavo_core::time {

namespace chr = std::chrono;

std::ostream& operator<<(std::ostream& out, const Timestamp& t) {
  return out << format_rfc3339(t, UtcSuffix::Z);
}

std::string format_rfc3339(Timestamp t, UtcSuffix suffix) {
  const std::int64_t seconds = t.floor_seconds();
  // Rounds towards the past, not towards zero, so the time of day is never negative: second -1
  // falls on 1969-12-31 at 23:59:59.
  const auto day = chr::floor<chr::days>(chr::sys_seconds{chr::seconds{seconds}});
  const chr::year_month_day date{day};
  const chr::hh_mm_ss<chr::seconds> clock{chr::sys_seconds{chr::seconds{seconds}} - day};
  const auto nanos = t.subsecond_nanos();

  char buffer[64];
  // The casts fix the argument types, since the count types in chrono differ between platforms and
  // must match the format.
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                        static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                        static_cast<unsigned>(date.day()),
                        static_cast<long long>(clock.hours().count()),
                        static_cast<long long>(clock.minutes().count()),
                        static_cast<long long>(clock.seconds().count()));
  std::string out(buffer, static_cast<size_t>(n));
  if (nanos != 0) {
    // As few of 3, 6 or 9 digits as represent the fraction exactly.
    if (nanos % 1'000'000 == 0) {
      // The zeros in front matter, as these are decimal places: 250000000 gives ".250", 120000
      // gives ".000120" and 1500 gives ".000001500".
      n = std::snprintf(buffer, sizeof buffer, ".%03lld",
                        static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      n = std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(nanos / 1'000));
    } else {
      n = std::snprintf(buffer, sizeof buffer, ".%09lld", static_cast<long long>(nanos));
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return out;
}

namespace {

// A cursor over the text. A read that fails leaves the position where it was, so the caller can
// try another form at the same place.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads exactly `count` digits, with no sign or space allowed. On failure `value` may hold a
  // partial number and must not be used.
  bool digits(size_t count, int& value) {
    if (pos_ + count > text_.size()) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return true;
  }
  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool one_of(std::string_view chars) {
    if (pos_ < text_.size() && chars.find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Up to nine digits of a fraction, scaled to nanoseconds; further digits
  // are read and dropped.
  bool fraction(std::int64_t& nanos) {
    size_t count = 0;
    nanos = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Digits after the ninth are dropped, not rounded, which also keeps the number well within
      // 64 bits.
      if (count < 9) nanos = nanos * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) return false;
    // Fills up to nine places: ".5" reads 5, and eight more steps make it 500000000.
    for (size_t i = count; i < 9; ++i) nanos *= 10;
    return true;
  }
  bool utc_word() {
    if (pos_ + 3 > text_.size()) return false;
    for (size_t i = 0; i < 3; ++i) {
      // Setting this bit turns an ASCII capital into its small letter, so "UTC", "utc" and mixed
      // forms match.
      const char c = static_cast<char>(text_[pos_ + i] | 0x20);
      if (c != "utc"[i]) return false;
    }
    pos_ += 3;
    return true;
  }
  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

// Returns nothing unless the whole text fits. Date and time may be parted by T, t or a space,
// seconds are required, and so is a zone: Z, the word UTC or a numeric offset.
std::optional<Timestamp> parse_rfc3339(std::string_view text) {
  Reader r(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!r.digits(4, year) || !r.literal('-') || !r.digits(2, month) || !r.literal('-') ||
      !r.digits(2, day) || !r.one_of("Tt ") || !r.digits(2, hour) || !r.literal(':') ||
      !r.digits(2, minute) || !r.literal(':') || !r.digits(2, second)) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  // Without a dot the fraction stays zero; a dot must be followed by at least one digit.
  if (r.literal('.') && !r.fraction(nanos)) return std::nullopt;

  int offset_minutes = 0;
  if (r.one_of("Zz") || r.utc_word()) {
    offset_minutes = 0;
  } else {
    int sign = 0;
    if (r.literal('+'))
      sign = 1;
    else if (r.literal('-'))
      sign = -1;
    else
      return std::nullopt;
    int oh = 0, om = 0;
    if (!r.digits(2, oh) || !r.literal(':') || !r.digits(2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes alike: "-02:30" gives -150. The offset says how far local
    // time is ahead of UTC, so it is subtracted below, and 12:00-02:30 becomes 14:30 UTC.
    offset_minutes = sign * (oh * 60 + om);
  }
  // Anything left after the zone, even a space, makes the text invalid.
  if (!r.at_end()) return std::nullopt;

  const chr::year_month_day date{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                 chr::day{static_cast<unsigned>(day)}};
  // The reader checked just the number of digits, so impossible dates such as February 30 are
  // caught here. Second 60 is accepted in any minute, but hour 24 is not.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  // A leap second's 60 carries into the next minute.
  return Timestamp{chr::sys_days{date}} + chr::hours{hour} + chr::minutes{minute} +
         chr::seconds{second} + chr::nanoseconds{nanos} - chr::minutes{offset_minutes};
}

std::int64_t unix_seconds(Timestamp t) { return t.floor_seconds(); }

namespace {
class SystemClock final : public Clock {
 public:
  Timestamp now() const override {
    return chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now());
  }
  chr::steady_clock::time_point steady_now() const override { return chr::steady_clock::now(); }
};
}  // namespace

const Clock& system_clock() {
  // Never destroyed: threads that outlive static destruction at exit (the
  // process-wide task runtime's timer thread) may still ask it the time.
  static const SystemClock* const clock = new SystemClock();
  return *clock;
}

// The steady time starts at its epoch whatever `start` is, since just the differences between its
// readings carry meaning.
ManualClock::ManualClock(Timestamp start)
    : wall_(start), steady_(chr::steady_clock::time_point{}) {}

Timestamp ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

chr::steady_clock::time_point ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

// Moves both times under one lock, so a reader sees neither of them half changed.
void ManualClock::advance(chr::nanoseconds by) {
  std::lock_guard lock(mutex_);
  wall_ += by;
  steady_ += by;
}

// Leaves the steady time alone, as when a system's wall clock is adjusted: durations measured with
// steady_now do not change.
void ManualClock::set(Timestamp to) {
  std::lock_guard lock(mutex_);
  wall_ = to;
}

}  // namespace zavo_core::time
