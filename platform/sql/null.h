// The access layer's standard holders: nullable values of the common kinds, filled by Scan with
// the standard conversions below. A null value leaves a holder with its zero value and Valid
// false. Drivers define further holders of their own on the Scanner interface.
//
// Standard conversions, by target:
//   integers  any integer kind in range; text or bytes holding a decimal integer
//   float64   any integer or floating kind; text or bytes holding a number
//   bool      bool; the integers 1 and 0; text "1", "t", "T", "TRUE", "true", "True" and the
//             matching false forms
//   string    text, bytes, numbers in decimal (floating point in shortest form), bool, time in
//             RFC 3339
//   time      a time only
// Anything else fails with a message naming the value's kind and the target.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sql/driver.h"
#include "platform/sql/value.h"

namespace quelt::platform::sql {

// The standard conversions on their own, for holders defined elsewhere. `bits` is 16, 32 or 64.
Result<int64_t> ConvertInt(const Value& value, int bits);
Result<double> ConvertFloat64(const Value& value);
Result<bool> ConvertBool(const Value& value);
Result<std::string> ConvertString(const Value& value);
Result<Time> ConvertTime(const Value& value);

struct NullBool : Scanner {
  bool Bool = false;
  bool Valid = false;
  Result<void> Scan(const Value& value) override;
};

struct NullInt16 : Scanner {
  int16_t Int16 = 0;
  bool Valid = false;
  Result<void> Scan(const Value& value) override;
};

struct NullInt32 : Scanner {
  int32_t Int32 = 0;
  bool Valid = false;
  Result<void> Scan(const Value& value) override;
};

struct NullInt64 : Scanner {
  int64_t Int64 = 0;
  bool Valid = false;
  Result<void> Scan(const Value& value) override;
};

struct NullFloat64 : Scanner {
  double Float64 = 0;
  bool Valid = false;
  Result<void> Scan(const Value& value) override;
};

struct NullString : Scanner {
  std::string String;
  bool Valid = false;
  Result<void> Scan(const Value& value) override;
};

struct NullTime : Scanner {
  sql::Time Time;
  bool Valid = false;
  Result<void> Scan(const Value& value) override;
};

// Keeps the value exactly as the driver produced it, null included.
struct RawValue : Scanner {
  sql::Value Value;
  Result<void> Scan(const sql::Value& value) override;
};

}  // namespace quelt::platform::sql
