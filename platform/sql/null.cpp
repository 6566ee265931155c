/*
 * Turns a driver's value into a number, bool, string or time, or into an error that says why it
 * cannot. Except for RawValue, which only copies, a holder's Scan goes through ScanNullable, which
 * deals with null itself and hands other values to one of the Convert functions. Those sort the
 * value by kind first; the integer, float and bool ones read text and bytes alike through TextOf.
 * Nothing is kept between calls, so the outcome depends on the value and the target alone.
 */
#include "platform/sql/null.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace quelt::platform::sql {

namespace {

// For kinds with no conversion to the target, so the message names only the two kinds.
// ConvertFailure also quotes the value and gives a reason.
std::unexpected<Error> Unsupported(const Value& value, std::string_view target) {
  return Fail(fmt::format("unsupported Scan, storing driver.Value type {} into type {}",
                          TypeName(value), target));
}

std::unexpected<Error> ConvertFailure(const Value& value, std::string_view target,
                                      std::string_view reason) {
  return Fail(fmt::format("converting driver.Value type {} (\"{}\") to a {}: {}", TypeName(value),
                          ValueText(value), target, reason));
}

// The text of a text or bytes value; nullptr for other kinds.
std::optional<std::string_view> TextOf(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* bytes = std::get_if<Bytes>(&value)) {
    // The view points into the caller's value without copying, so it must not outlive that value.
    return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  return std::nullopt;
}

// Widens to int64_t so that callers need a single range check. A bool does not count as an integer
// here.
std::optional<int64_t> IntegerOf(const Value& value) {
  if (const auto* v = std::get_if<int8_t>(&value)) return *v;
  if (const auto* v = std::get_if<int16_t>(&value)) return *v;
  if (const auto* v = std::get_if<int64_t>(&value)) return *v;
  return std::nullopt;
}

}  // namespace

Result<int64_t> ConvertInt(const Value& value, int bits) {
  const std::string target = fmt::format("int{}", bits);
  // For 16 bits this is (1 << 15) - 1 = 32767, and the minimum below becomes -32768. 64 bits is a
  // separate case because the shift would reach the sign bit and the subtraction would overflow.
  const int64_t max =
      bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
  const int64_t min = -max - 1;
  if (const auto integer = IntegerOf(value)) {
    if (*integer < min || *integer > max)
      return ConvertFailure(value, target, "value out of range");
    return *integer;
  }
  const auto text = TextOf(value);
  if (!text) {
    // Floats and bools are not cast, not even a whole 2.0. Null, times and Typed values go on to
    // Unsupported.
    if (std::holds_alternative<float>(value) || std::holds_alternative<double>(value) ||
        std::holds_alternative<bool>(value)) {
      return ConvertFailure(value, target, "invalid syntax");
    }
    return Unsupported(value, target);
  }
  std::string_view digits = *text;
  // from_chars takes a leading minus but no plus, so one plus is removed: "+17" is parsed as "17".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t parsed = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  // With the plus gone, "+-5" would pass as -5, so the first character of the full text is checked
  // too. Comparing `end` refuses trailing characters: "1.5" stops at the dot. This comes before
  // the range check, so an oversized number followed by letters is a syntax error.
  if (digits.empty() || (!digits.empty() && digits.front() == '-' && text->front() == '+') ||
      error == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return ConvertFailure(value, target, "invalid syntax");
  }
  // from_chars reports what does not fit int64_t; min and max catch the narrower targets, such as
  // "40000" for 16 bits.
  if (error == std::errc::result_out_of_range || parsed < min || parsed > max) {
    return ConvertFailure(value, target, "value out of range");
  }
  return parsed;
}

Result<double> ConvertFloat64(const Value& value) {
  // A double has 53 bits of precision, so integers beyond 2^53 may be rounded here without an
  // error.
  if (const auto integer = IntegerOf(value)) return static_cast<double>(*integer);
  if (const auto* v = std::get_if<float>(&value)) return static_cast<double>(*v);
  if (const auto* v = std::get_if<double>(&value)) return *v;
  const auto text = TextOf(value);
  if (!text) {
    if (std::holds_alternative<bool>(value))
      return ConvertFailure(value, "float64", "invalid syntax");
    return Unsupported(value, "float64");
  }
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double parsed = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  if (error == std::errc::invalid_argument || end != digits.data() + digits.size() ||
      digits.empty()) {
    return ConvertFailure(value, "float64", "invalid syntax");
  }
  if (error == std::errc::result_out_of_range) {
    return ConvertFailure(value, "float64", "value out of range");
  }
  return parsed;
}

Result<bool> ConvertBool(const Value& value) {
  if (const auto* v = std::get_if<bool>(&value)) return *v;
  if (const auto integer = IntegerOf(value)) {
    // Integers other than 1 and 0 fail instead of counting as true.
    if (*integer == 1) return true;
    if (*integer == 0) return false;
    return Fail(fmt::format("sql/driver: couldn't convert {} into type bool", *integer));
  }
  if (const auto text = TextOf(value)) {
    // The match is exact, with no trimming or case folding: "tRUE" and " true" fail.
    for (const char* form : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (*text == form) return true;
    }
    for (const char* form : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (*text == form) return false;
    }
    return Fail(fmt::format("sql/driver: couldn't convert \"{}\" into type bool", *text));
  }
  return Fail(fmt::format("sql/driver: couldn't convert {} ({}) into type bool", ValueText(value),
                          TypeName(value)));
}

Result<std::string> ConvertString(const Value& value) {
  // ValueText would answer for both kinds, with "" for null, so without this check a direct call
  // could not tell null from empty text. NullString handles null before it gets here.
  if (std::holds_alternative<Null>(value) || std::holds_alternative<Typed>(value)) {
    return Unsupported(value, "string");
  }
  return ValueText(value);
}

Result<Time> ConvertTime(const Value& value) {
  if (const auto* v = std::get_if<Time>(&value)) return *v;
  return Unsupported(value, "time.Time");
}

namespace {

// Null empties the holder; anything else goes through `convert` into `field`.
template <typename Field, typename Convert>
Result<void> ScanNullable(const Value& value, Field& field, bool& valid, Convert convert) {
  if (std::holds_alternative<Null>(value)) {
    field = Field{};
    valid = false;
    return Ok();
  }
  auto converted = convert(value);
  // Returning before either assignment leaves the field and Valid as they were before the scan.
  if (!converted) return Fail(converted.error());
  // Narrows int64_t for the 16 and 32 bit holders. The number is unchanged only because each
  // passes ConvertInt the width of its own field; keep the two in step.
  field = static_cast<Field>(std::move(*converted));
  valid = true;
  return Ok();
}

}  // namespace

Result<void> NullBool::Scan(const Value& value) {
  return ScanNullable(value, Bool, Valid, ConvertBool);
}
Result<void> NullInt16::Scan(const Value& value) {
  return ScanNullable(value, Int16, Valid, [](const Value& v) { return ConvertInt(v, 16); });
}
Result<void> NullInt32::Scan(const Value& value) {
  return ScanNullable(value, Int32, Valid, [](const Value& v) { return ConvertInt(v, 32); });
}
Result<void> NullInt64::Scan(const Value& value) {
  return ScanNullable(value, Int64, Valid, [](const Value& v) { return ConvertInt(v, 64); });
}
Result<void> NullFloat64::Scan(const Value& value) {
  return ScanNullable(value, Float64, Valid, ConvertFloat64);
}
Result<void> NullString::Scan(const Value& value) {
  return ScanNullable(value, String, Valid, ConvertString);
}
Result<void> NullTime::Scan(const Value& value) {
  return ScanNullable(value, Time, Valid, ConvertTime);
}
// The field named Value hides the type of that name inside the class, hence sql::Value for the
// parameter.
Result<void> RawValue::Scan(const sql::Value& value) {
  Value = value;
  return Ok();
}

}  // namespace quelt::platform::sql
