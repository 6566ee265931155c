// The holders that the driver's row values are scanned into, one type per column kind. A fresh,
// null holder is made for every value; Scan fills it once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/data/data.h"
#include "platform/sql/driver.h"
#include "platform/sql/null.h"
#include "platform/sql/value.h"

namespace quelt::client::sqldriver {

namespace sql = platform::sql;

// Holders with the access layer's standard conversions.
using NullBool = sql::NullBool;
using NullInt32 = sql::NullInt32;
using NullInt64 = sql::NullInt64;
using NullFloat64 = sql::NullFloat64;
using NullString = sql::NullString;

// Strict holders: they take null or a value of exactly their kind, and fail with
// "cannot convert <value type> to <holder>" for anything else, even a value that would fit.
struct NullInt8 : sql::Scanner {
  int8_t Int8 = 0;
  bool Valid = false;
  Result<void> Scan(const sql::Value& value) override;
  bool IsNull() const { return !Valid; }
};

struct NullInt16 : sql::Scanner {
  int16_t Int16 = 0;
  bool Valid = false;
  Result<void> Scan(const sql::Value& value) override;
  bool IsNull() const { return !Valid; }
};

struct NullFloat32 : sql::Scanner {
  float Float32 = 0;
  bool Valid = false;
  Result<void> Scan(const sql::Value& value) override;
  bool IsNull() const { return !Valid; }
};

// Whether a time of a result (milliseconds since 1970) fits a point in time of the access layer,
// nanoseconds since 1970 in 64 bits: from 1677-09-21 00:12:43.146 to 2262-04-11 23:47:16.854 UTC.
bool FitsTime(data::TimePoint time);

// The holders of DATE and TIMESTAMP values take a point in time with the standard scan, or a typed
// date or timestamp, which the driver passes for a time beyond FitsTime: such a time leaves the
// holder null with OutOfRange set, never a wrapped instant.

// A day: "2024-03-09" in the time's own zone. String does not look at Valid.
struct NullDate : sql::NullTime {
  bool OutOfRange = false;
  Result<void> Scan(const sql::Value& value) override;
  bool IsNull() const { return !Valid; }
  std::string String() const;
};

// "2024-03-09 07:05:00.129" in the time's own zone, milliseconds truncated.
struct NullTimeStamp : sql::NullTime {
  bool OutOfRange = false;
  Result<void> Scan(const sql::Value& value) override;
  bool IsNull() const { return !Valid; }
  std::string String() const;
};

// An exact number as the service's text, with its precision and scale. Null leaves it null; a
// typed decimal is copied whole.
struct Decimal : sql::Scanner {
  int64_t precision = 0;
  int64_t scale = 0;
  std::string value;
  bool Valid = false;
  Result<void> Scan(const sql::Value& value) override;
  bool IsNull() const { return !Valid; }
  std::string String() const { return value; }
};

// Bytes that may be absent (null); an empty but present sequence is not null.
struct Binary : sql::Scanner {
  std::optional<std::vector<uint8_t>> bytes;
  Result<void> Scan(const sql::Value& value) override;
  bool IsNull() const { return !bytes.has_value(); }
  // "unhex('0AFF')"; unhex('') when absent or empty.
  std::string String() const;
};

// VOID columns: takes anything and stays null.
struct NullData : sql::Scanner {
  Result<void> Scan(const sql::Value&) override { return Ok(); }
  bool IsNull() const { return true; }
};

// The row value that passes a typed value on unchanged (decimals, complex kinds).
sql::Value TypedValue(const data::DataPtr& value);

// The row value of a date or timestamp `value`, whose time and zone offset the caller has at hand:
// the point in time with the offset or, when FitsTime says no, the typed value itself.
sql::Value TimeValue(const data::DataPtr& value, data::TimePoint time, int32_t offset);

}  // namespace quelt::client::sqldriver
