// The plain values that travel between the SQL access layer and a driver: statement arguments on
// the way in, row values on the way out. A driver sees only these kinds, whatever the caller
// passed; a row may also carry a driver's own typed value (Typed) that only that driver's
// holders understand.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <any>

#include "common/result.h"

namespace quelt::platform::sql {

using Bytes = std::vector<uint8_t>;

// A point in time together with the UTC offset of the zone it was read in, so that its wall
// clock form (date, hour) can be written as the producer saw it.
struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> Instant{};
  // Seconds east of UTC.
  int32_t Offset = 0;

  bool operator==(const Time&) const = default;
};

// A driver's own value passed through unchanged (for example an exact decimal). `Text` is its
// text form, used where nothing more specific understands the value.
struct Typed {
  std::string TypeName;
  std::any Value;
  std::string Text;

  // By kind and text: the held value itself cannot be compared.
  bool operator==(const Typed& other) const {
    return TypeName == other.TypeName && Text == other.Text;
  }
};

struct Null {
  bool operator==(const Null&) const = default;
};

// Arguments are reduced to Null, int64_t, double, bool, std::string, Bytes and Time; row values
// may use every alternative.
using Value = std::variant<Null, int8_t, int16_t, int64_t, float, double, bool, std::string, Bytes,
                           Time, Typed>;

// The name of the value's kind, as errors show it: "int64", "string", "[]uint8", "time.Time",
// "<nil>", or a typed value's own name.
std::string TypeName(const Value& value);

// Shortest decimal that reads back as the same value (as a float when bits is 32), in plain
// form for decimal exponents from -4 to 5 and as 1.5e-07 / 1e+06 otherwise; "NaN", "+Inf",
// "-Inf" for the special values.
std::string FormatFloat(double value, int bits = 64);

// The plain text of a value: decimal numbers (shortest round-trip form for floating point),
// "true"/"false", text and bytes as they are, times as RFC 3339 with their offset, a typed value's
// Text, and "" for null.
std::string ValueText(const Value& value);

// An argument of a statement, converted to a plain kind, with its name when it was given one and
// its position from 1.
struct NamedValue {
  std::string Name;
  int Ordinal = 0;
  sql::Value Value;
};

// A statement argument as a caller writes it: any integer, floating point, bool, text, bytes,
// time, null (std::nullopt, nullptr) or an optional of those. Named("id", 5) names it.
class Arg {
 public:
  Arg(std::nullptr_t) {}
  Arg(std::nullopt_t) {}
  Arg(bool v) : raw_(v) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Arg(T v) {
    if constexpr (std::is_signed_v<T>) {
      raw_ = static_cast<int64_t>(v);
    } else {
      raw_ = static_cast<uint64_t>(v);
    }
  }
  Arg(float v) : raw_(static_cast<double>(v)) {}
  Arg(double v) : raw_(v) {}
  Arg(const char* v) : raw_(std::string(v)) {}
  Arg(std::string v) : raw_(std::move(v)) {}
  Arg(std::string_view v) : raw_(std::string(v)) {}
  Arg(Bytes v) : raw_(std::move(v)) {}
  Arg(Time v) : raw_(v) {}
  Arg(std::chrono::system_clock::time_point v)
      : raw_(Time{std::chrono::time_point_cast<std::chrono::nanoseconds>(v), 0}) {}
  template <typename T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(nullptr)) {}

  const std::string& name() const { return name_; }

  // The plain kind of the argument; fails for an unsigned value above the int64 range, which no
  // plain kind holds.
  Result<Value> ToValue() const;

 private:
  friend Arg Named(std::string name, Arg value);
  std::string name_;
  std::variant<Null, int64_t, uint64_t, double, bool, std::string, Bytes, Time> raw_;
};

inline Arg Named(std::string name, Arg value) {
  value.name_ = std::move(name);
  return value;
}

// The plain arguments a driver receives, names kept and ordinals from 1.
Result<std::vector<NamedValue>> ConvertArgs(const std::vector<Arg>& args);

}  // namespace quelt::platform::sql
