/*
 * Turns instants into fixed UTC text and back. The writers split an instant with Civil and format
 * its parts. The parsers check length and punctuation first, then read each number with Digits and
 * hand all six to Instant. A number that could not be read travels on as nullopt, so one test in
 * Instant covers them all. No state is kept between calls.
 */
#include "common/time_text.h"

#include <array>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace quelt {

namespace {

using namespace std::chrono;

// The date and time of day of `when`, in whole seconds (rounded down).
struct CivilTime {
  year_month_day date;
  hh_mm_ss<seconds> clock;
  weekday day_of_week;
};

CivilTime Civil(SysTime when) {
  // Flooring rounds towards the past, also before 1970, so the time of day is never negative: one
  // second before the epoch lies on 1969-12-31 and leaves 23:59:59.
  const auto secs = floor<seconds>(when);
  const auto day = floor<days>(secs);
  return {year_month_day(day), hh_mm_ss<seconds>(secs - day), weekday(day)};
}

// `count` decimal digits at `at`; nullopt when any is missing or not a digit.
std::optional<int> Digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The instant of a calendar date and time of day; nullopt when either is impossible.
std::optional<sys_seconds> Instant(std::optional<int> y, std::optional<int> mo,
                                   std::optional<int> d, std::optional<int> h,
                                   std::optional<int> mi, std::optional<int> s) {
  // Digits never yields a negative number, so the upper bounds are enough. The missing values must
  // be tested before any is dereferenced.
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                            day{static_cast<unsigned>(*d)}};
  // This test must come before the conversion to sys_days, which would carry a surplus day into
  // the next month: 2023-02-29 would become 1 March.
  if (!date.ok()) return std::nullopt;
  return sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s);
}

// "<date>T<time>Z" in whole seconds, with `date_mark` between the parts of the date and
// `time_mark` between those of the time.
std::string NumericUtc(SysTime when, std::string_view date_mark, std::string_view time_mark) {
  const CivilTime t = Civil(when);
  return fmt::format("{:04}{}{:02}{}{:02}T{:02}{}{:02}{}{:02}Z", int(t.date.year()), date_mark,
                     unsigned(t.date.month()), date_mark, unsigned(t.date.day()),
                     t.clock.hours().count(), time_mark, t.clock.minutes().count(), time_mark,
                     t.clock.seconds().count());
}

}  // namespace

std::string FormatCompactUtc(SysTime when) { return NumericUtc(when, "", ""); }

std::optional<SysTime> ParseCompactUtc(std::string_view text) {
  // The size test comes first so that the fixed positions exist: date in 0 to 7, "T" at 8, time in
  // 9 to 14, "Z" at 15.
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  const auto instant = Instant(Digits(text, 0, 4), Digits(text, 4, 2), Digits(text, 6, 2),
                               Digits(text, 9, 2), Digits(text, 11, 2), Digits(text, 13, 2));
  if (!instant) return std::nullopt;
  return SysTime(*instant);
}

std::string FormatHttpDate(SysTime when) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const CivilTime t = Civil(when);
  // Weekdays are encoded from Sunday as 0, which is the order of kDays; months count from 1, hence
  // the subtraction.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[t.day_of_week.c_encoding()],
                     unsigned(t.date.day()), kMonths[unsigned(t.date.month()) - 1],
                     int(t.date.year()), t.clock.hours().count(), t.clock.minutes().count(),
                     t.clock.seconds().count());
}

std::string FormatRfc3339Seconds(SysTime when) { return NumericUtc(when, "-", ":"); }

std::optional<NanoTime> ParseRfc3339(std::string_view text) {
  // Nineteen characters reach the end of the seconds, and at least one must follow, so text[19]
  // can be read below.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const auto whole = Instant(Digits(text, 0, 4), Digits(text, 5, 2), Digits(text, 8, 2),
                             Digits(text, 11, 2), Digits(text, 14, 2), Digits(text, 17, 2));
  if (!whole) return std::nullopt;
  size_t pos = 19;
  nanoseconds fraction{0};
  if (text[pos] == '.') {
    ++pos;
    int64_t value = 0;
    int count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Further digits are skipped but not added, which keeps the value under one second.
      if (count < 9) {
        value = value * 10 + (text[pos] - '0');
        ++count;
      }
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // Scales to nanoseconds: ".5" gives 5 with one digit, and eight multiplications make it
    // 500000000.
    for (int i = count; i < 9; ++i) value *= 10;
    fraction = nanoseconds(value);
  }
  if (pos >= text.size()) return std::nullopt;
  minutes offset{0};
  if (text[pos] == 'Z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    // The offset must be exactly the last six characters, so the reads below stay in range.
    if (pos + 6 != text.size() || text[pos + 3] != ':') return std::nullopt;
    const auto oh = Digits(text, pos + 1, 2);
    const auto om = Digits(text, pos + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = minutes(*oh * 60 + *om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // An offset ahead of UTC is subtracted: 10:09:10+02:00 is 08:09:10Z.
  const sys_seconds at = *whole - offset;
  // The limit is 9223372035 seconds; the one second taken off leaves room for the fraction. It is
  // checked before the cast, whose multiplication could overflow.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (at.time_since_epoch().count() > kMaxSeconds || at.time_since_epoch().count() < -kMaxSeconds) {
    return std::nullopt;
  }
  return time_point_cast<nanoseconds>(at) + fraction;
}

}  // namespace quelt
