/*
 * Gives plain values their names and text, and reduces statement arguments to plain values.
 * TypeName and ValueText each visit the variant with one handler per kind; ValueText leaves
 * floating point to FormatFloat and times to TimeText. On the way to a driver, ConvertArgs calls
 * ToValue on the arguments in order and returns either the whole list or the first failure. The
 * functions share no state. The conversions in null.cpp build their error messages and string
 * results from the same texts, so a change of format here shows up there too.
 */
#include "platform/sql/value.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace quelt::platform::sql {

namespace {

// Merges several lambdas into one callable whose overloads std::visit picks from by the type held.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// RFC 3339 with nanoseconds (trailing zeros dropped) and the value's own offset.
std::string TimeText(const Time& time) {
  using namespace std::chrono;
  // Shifting the instant by the offset makes the UTC calendar arithmetic below yield the local
  // date and clock: 07:05 UTC with 28800 seconds becomes 15:05.
  const auto local = time.Instant + seconds(time.Offset);
  // floor rounds towards the past, which keeps the time of day non-negative before 1970 as well:
  // 23:00 on 31 December 1969 stays on that day.
  const auto day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss<nanoseconds> clock(local - day);
  std::string text =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), clock.hours().count(),
                  clock.minutes().count(), clock.seconds().count());
  if (const auto nanos = clock.subseconds().count(); nanos != 0) {
    // Padding to nine digits keeps leading zeros: 123 ms is "123000000" and ends as "123", while 5
    // ms gives "005". The trimming loop stops because a nonzero count has a nonzero digit.
    std::string fraction = fmt::format("{:09d}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  if (time.Offset == 0) return text + "Z";
  // The sign is written separately, so hours and minutes come from the magnitude: -19800 gives
  // 19800, then 5 and 30, for "-05:30".
  const int32_t offset = time.Offset < 0 ? -time.Offset : time.Offset;
  return text + fmt::format("{}{:02d}:{:02d}", time.Offset < 0 ? '-' : '+', offset / 3600,
                            offset / 60 % 60);
}

}  // namespace

std::string FormatFloat(double value, int bits) {
  // NaN and infinities have no digits or exponent to take apart, so they must leave before the
  // parsing below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  // For 32 bits the value is narrowed first; otherwise 0.1f, widened to double, would print as
  // 0.10000000149011612.
  const auto converted =
      bits == 32
          ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value),
                          std::chars_format::scientific)
          : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, converted.ptr - buffer);
  // Shortest scientific form: [-]d[.ddd]e(+|-)xx; take its digits and exponent apart.
  const size_t e = scientific.find('e');
  std::string sign, digits;
  // 1234567 arrives as "1.234567e+06" and leaves the digits "1234567" and, further down, the
  // exponent 6.
  for (char c : scientific.substr(0, e)) {
    if (c == '-') {
      sign = "-";
    } else if (c != '.') {
      digits += c;
    }
  }
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e + 1);
  // from_chars does not accept a plus sign.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const int count = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  int limit = 6;
  if (limit > count && count >= point) limit = count;
  // Exponent 5 stays plain, so 100000 prints in full, while 1000000 has exponent 6 and becomes
  // "1e+06". At the low end 0.0001 has -4 and stays plain; 0.00001 has -5 and does not.
  if (exponent < -4 || exponent >= limit) {
    std::string mantissa = digits.substr(0, 1);
    if (count > 1) mantissa += "." + digits.substr(1);
    return fmt::format("{}{}e{}{:02d}", sign, mantissa, exponent < 0 ? '-' : '+',
                       exponent < 0 ? -exponent : exponent);
  }
  // 0.0001 has the digit "1" and point -3, so three zeros go between "0." and the digit.
  if (point <= 0) return sign + "0." + std::string(-point, '0') + digits;
  // 100000 has one digit and point 6, so five zeros are appended. Zero itself also ends here, as
  // "0".
  if (point >= count) return sign + digits + std::string(point - count, '0');
  return sign + digits.substr(0, point) + "." + digits.substr(point);
}

std::string TypeName(const Value& value) {
  // std::visit needs the same return type from every handler, hence the explicit std::string on
  // those that return literals. A kind added to Value needs a handler here and in ValueText.
  return std::visit(Overloaded{
                        [](const Null&) -> std::string { return "<nil>"; },
                        [](int8_t) -> std::string { return "int8"; },
                        [](int16_t) -> std::string { return "int16"; },
                        [](int64_t) -> std::string { return "int64"; },
                        [](float) -> std::string { return "float32"; },
                        [](double) -> std::string { return "float64"; },
                        [](bool) -> std::string { return "bool"; },
                        [](const std::string&) -> std::string { return "string"; },
                        [](const Bytes&) -> std::string { return "[]uint8"; },
                        [](const Time&) -> std::string { return "time.Time"; },
                        [](const Typed& typed) { return typed.TypeName; },
                    },
                    value);
}

std::string ValueText(const Value& value) {
  return std::visit(Overloaded{
                        [](const Null&) -> std::string { return ""; },
                        [](int8_t v) { return fmt::format("{}", v); },
                        [](int16_t v) { return fmt::format("{}", v); },
                        [](int64_t v) { return fmt::format("{}", v); },
                        [](float v) { return FormatFloat(v, 32); },
                        [](double v) { return FormatFloat(v); },
                        [](bool v) -> std::string { return v ? "true" : "false"; },
                        [](const std::string& v) { return v; },
                        [](const Bytes& v) { return std::string(v.begin(), v.end()); },
                        [](const Time& v) { return TimeText(v); },
                        [](const Typed& typed) { return typed.Text; },
                    },
                    value);
}

Result<Value> Arg::ToValue() const {
  if (const auto* unsigned_value = std::get_if<uint64_t>(&raw_)) {
    // 2^63 - 1 still passes and 2^63 fails; casting the larger value would turn it negative.
    if (*unsigned_value > static_cast<uint64_t>(INT64_MAX)) {
      return Fail("uint64 values with high bit set are not supported");
    }
    return Value(static_cast<int64_t>(*unsigned_value));
  }
  // raw_ can hold uint64_t but Value cannot, so the generic handler would not compile for it and
  // the visit needs this separate one.
  return std::visit(Overloaded{
                        [](uint64_t) -> Value { return Null{}; },  // handled above
                        [](const auto& v) -> Value { return v; },
                    },
                    raw_);
}

Result<std::vector<NamedValue>> ConvertArgs(const std::vector<Arg>& args) {
  std::vector<NamedValue> values;
  values.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    auto value = args[i].ToValue();
    if (!value) {
      // An unnamed argument is reported by position, so the second one is "$2".
      return Fail(fmt::format("sql: converting argument {} type: {}",
                              args[i].name().empty()
                                  ? fmt::format("${}", i + 1)
                                  : fmt::format("with name \"{}\"", args[i].name()),
                              value.error().message()));
    }
    // Named arguments take up a position too, so ordinals follow the order of the call without
    // gaps.
    values.push_back({args[i].name(), static_cast<int>(i + 1), std::move(*value)});
  }
  return values;
}

}  // namespace quelt::platform::sql
