/*
 * Turns nanosecond counts into text and back. Both directions work on an unsigned magnitude and
 * treat the sign separately, which lets the most negative count, whose magnitude is 2^63, pass
 * through. Formatting picks its unit by size; parsing eats the text from the left, one number and
 * unit per pass, and adds each to a running total.
 */
#include "common/duration_text.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace quelt {

namespace {

// `whole` and then `fraction` of `digits` decimal places, its trailing zeros dropped.
void AppendDecimal(std::string& out, uint64_t whole, uint64_t fraction, int digits) {
  out += std::to_string(whole);
  if (fraction == 0) return;
  // Padding keeps the leading zeros: 1'050'000 ns gives whole 1 and fraction 50'000, padded to
  // "050000" and trimmed to "05", so "1.05ms" and not "1.5ms".
  std::string decimals = fmt::format("{:0{}}", fraction, digits);
  decimals.erase(decimals.find_last_not_of('0') + 1);
  out += '.';
  out += decimals;
}

// The two escaped spellings are the UTF-8 forms of the micro sign and the Greek letter mu, which
// look alike.
std::optional<uint64_t> UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  std::string out;
  if (count < 0) out += '-';
  // Unsigned, so the most negative count has a magnitude too.
  const uint64_t n = count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  if (n == 0) return "0s";
  if (n < 1'000) return out + std::to_string(n) + "ns";
  if (n < 1'000'000) {
    AppendDecimal(out, n / 1'000, n % 1'000, 3);
    return out + "\xC2\xB5s";
  }
  if (n < 1'000'000'000) {
    AppendDecimal(out, n / 1'000'000, n % 1'000'000, 6);
    return out + "ms";
  }
  const uint64_t hours = n / 3'600'000'000'000;
  const uint64_t minutes = n / 60'000'000'000 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes are written once there are hours, so 3'600 seconds read "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  AppendDecimal(out, n / 1'000'000'000 % 60, n % 1'000'000'000, 9);
  return out + "s";
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // Taken from the whole input, since rest shrinks while parsing and errors quote the full text.
  const std::string quoted = fmt::format("\"{}\"", text);
  const auto invalid = [&] { return Fail("time: invalid duration " + quoted); };
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass too; any other number needs a unit.
  if (rest == "0") return std::chrono::nanoseconds(0);
  if (rest.empty()) return invalid();

  // Whole nanoseconds plus the fraction of the last one, summed with overflow checks; the
  // magnitude may reach 2^63 for the most negative value.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!rest.empty()) {
    if (!IsDigit(rest.front()) && rest.front() != '.') return invalid();
    uint64_t whole = 0;
    bool overflow = false;
    size_t digits = 0;
    while (!rest.empty() && IsDigit(rest.front())) {
      const auto digit = static_cast<uint64_t>(rest.front() - '0');
      // Tests before multiplying, so whole never wraps. With whole at 922337203685477580, a digit
      // 8 lands exactly on 2^63 and passes, while 9 is refused.
      if (whole > (kLimit - digit) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + digit;
      rest.remove_prefix(1);
      ++digits;
    }
    if (overflow) return invalid();
    // Up to 18 fraction digits are kept; more cannot change a whole nanosecond count.
    uint64_t fraction = 0;
    uint64_t scale = 1;
    size_t fraction_digits = 0;
    if (!rest.empty() && rest.front() == '.') {
      rest.remove_prefix(1);
      while (!rest.empty() && IsDigit(rest.front())) {
        if (scale < 1'000'000'000'000'000'000ULL) {
          fraction = fraction * 10 + static_cast<uint64_t>(rest.front() - '0');
          scale *= 10;
        }
        rest.remove_prefix(1);
        ++fraction_digits;
      }
    }
    // One side of the point may be empty, as in ".5s" or "5.s", but not both.
    if (digits == 0 && fraction_digits == 0) return invalid();

    size_t unit_end = 0;
    // A unit runs to the next digit or point, so "1h30m" splits after "h", and a space or inner
    // sign becomes part of the unit and makes it unknown.
    while (unit_end < rest.size() && rest[unit_end] != '.' && !IsDigit(rest[unit_end])) {
      ++unit_end;
    }
    if (unit_end == 0) return Fail("time: missing unit in duration " + quoted);
    const std::string_view unit = rest.substr(0, unit_end);
    rest.remove_prefix(unit_end);
    const std::optional<uint64_t> nanos = UnitNanos(unit);
    if (!nanos) return Fail(fmt::format("time: unknown unit \"{}\" in duration {}", unit, quoted));

    if (whole > kLimit / *nanos) return invalid();
    uint64_t value = whole * *nanos;
    // The fraction's share: fraction / scale of the unit, in whole nanoseconds.
    const auto share =
        static_cast<uint64_t>(static_cast<long double>(fraction) *
                              static_cast<long double>(*nanos) / static_cast<long double>(scale));
    // For "1.5h" value is 3'600'000'000'000 and share half of that. Subtracting from the limit
    // avoids a sum that could wrap.
    if (value > kLimit - share) return invalid();
    value += share;
    if (total > kLimit - value) return invalid();
    total += value;
  }
  // A magnitude of 2^63 fits only as a negative number.
  if (!negative && total == kLimit) return invalid();
  // Negating while still unsigned is well defined even for 2^63, which a signed negation would
  // overflow on.
  const int64_t signed_total =
      negative ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(signed_total);
}

}  // namespace quelt
