// Typed values of query results (one Data per field) and the Record that holds one row of them.
// Every kind knows its data type, its text form (String) and its SQL literal form (Sql). Values
// are immutable once made and are shared through DataPtr; a Record is built by one reader and
// then handed over whole.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/datatype/data_type.h"
#include "common/result.h"

namespace quelt::client::data {

using datatype::DataTypePtr;

class Data {
 public:
  virtual ~Data() = default;
  virtual std::string Sql() const = 0;
  virtual std::string String() const = 0;
  virtual DataTypePtr Type() const = 0;
};

// A Record entry; nullptr stands for SQL NULL.
using DataPtr = std::shared_ptr<const Data>;

// Milliseconds since 1970-01-01 00:00:00 UTC; shown in the process's local time zone.
using TimePoint = std::chrono::sys_time<std::chrono::milliseconds>;

// Scan copies another value of the receiver's own kind into the receiver. The source may be
// the kind itself, or a reference to one: a pointer or shared_ptr to the kind, or a DataPtr /
// const Data*. An empty std::any, nullptr or a null reference leaves the receiver unchanged.
// Anything else fails with "cannot convert <source type> to <receiver kind>" and changes
// nothing; plain values (an int64_t for a BigInt, a std::string for a String) are not taken.

// The name of a Scan source's type, as the "cannot convert" message shows it: a kind's own name
// ("BigInt", "String"), or for plain values "int64", "float64", "string", "[]uint8", ...
std::string ScanSourceTypeName(const std::any& source);

class BigInt final : public Data {
 public:
  explicit BigInt(int64_t value = 0) : value_(value) {}
  std::string Sql() const override;  // "-5L"
  std::string String() const override;
  DataTypePtr Type() const override { return datatype::BigIntType; }
  Result<void> Scan(const std::any& source);
  int64_t Value() const { return value_; }

 private:
  int64_t value_;
};

class Int final : public Data {
 public:
  explicit Int(int32_t value = 0) : value_(value) {}
  std::string Sql() const override;  // "7"
  std::string String() const override;
  DataTypePtr Type() const override { return datatype::IntType; }
  Result<void> Scan(const std::any& source);
  int32_t Value() const { return value_; }

 private:
  int32_t value_;
};

// No Scan: nothing scans into a SmallInt.
class SmallInt final : public Data {
 public:
  explicit SmallInt(int16_t value = 0) : value_(value) {}
  std::string Sql() const override;  // "300s"
  std::string String() const override;
  DataTypePtr Type() const override { return datatype::SmallIntType; }
  int16_t Value() const { return value_; }

 private:
  int16_t value_;
};

class TinyInt final : public Data {
 public:
  explicit TinyInt(int8_t value = 0) : value_(value) {}
  std::string Sql() const override;  // "-128Y"
  std::string String() const override;
  DataTypePtr Type() const override { return datatype::TinyIntType; }
  Result<void> Scan(const std::any& source);
  int8_t Value() const { return value_; }

 private:
  int8_t value_;
};

class Bool final : public Data {
 public:
  explicit Bool(bool value = false) : value_(value) {}
  std::string Sql() const override;  // "true" / "false"
  std::string String() const override;
  DataTypePtr Type() const override { return datatype::BooleanType; }
  Result<void> Scan(const std::any& source);
  bool Value() const { return value_; }

 private:
  bool value_;
};

// Text and SQL forms are both scientific with six digits after the point: "1.500000E+00";
// "+Inf", "-Inf", "NaN" for the special values.
class Double final : public Data {
 public:
  explicit Double(double value = 0) : value_(value) {}
  std::string Sql() const override;
  std::string String() const override;
  DataTypePtr Type() const override { return datatype::DoubleType; }
  Result<void> Scan(const std::any& source);
  double Value() const { return value_; }

 private:
  double value_;
};

// Formatted from the 32-bit value; SQL form "cast(1.500000E+00 as float)".
class Float final : public Data {
 public:
  explicit Float(float value = 0) : value_(value) {}
  std::string Sql() const override;
  std::string String() const override;
  DataTypePtr Type() const override { return datatype::FloatType; }
  Result<void> Scan(const std::any& source);
  float Value() const { return value_; }

 private:
  float value_;
};

// An exact number kept as the service's text; its type carries the column's precision and
// scale. SQL form "12.30BD".
class Decimal final : public Data {
 public:
  Decimal() = default;
  Decimal(int64_t precision, int64_t scale, std::string value, bool valid = true)
      : Valid(valid), precision_(precision), scale_(scale), value_(std::move(value)) {}
  std::string Sql() const override;
  std::string String() const override;
  DataTypePtr Type() const override;
  // Copies precision, scale, value and Valid.
  Result<void> Scan(const std::any& source);
  int64_t Precision() const { return precision_; }
  int64_t Scale() const { return scale_; }
  const std::string& Value() const { return value_; }

  bool Valid = false;

 private:
  int64_t precision_ = 0;
  int64_t scale_ = 0;
  std::string value_;
};

// Text as it is; SQL form a single-quoted literal with backslash and quote escaped by a
// backslash ('it\'s'), as the service's SQL dialect reads string literals. (Named StringData
// because a C++ class cannot have a member function named like itself.)
class StringData final : public Data {
 public:
  StringData() = default;
  explicit StringData(std::string value) : value_(std::move(value)) {}
  std::string Sql() const override;
  std::string String() const override { return value_; }
  DataTypePtr Type() const override { return datatype::StringType; }
  Result<void> Scan(const std::any& source);
  const std::string& Value() const { return value_; }

 private:
  std::string value_;
};

// Text and SQL form "unhex('0AFF')". Scan also takes a plain std::vector<uint8_t>.
class Binary final : public Data {
 public:
  Binary() = default;
  explicit Binary(std::vector<uint8_t> value) : value_(std::move(value)) {}
  std::string Sql() const override;
  std::string String() const override;
  DataTypePtr Type() const override { return datatype::BinaryType; }
  Result<void> Scan(const std::any& source);
  const std::vector<uint8_t>& Value() const { return value_; }

 private:
  std::vector<uint8_t> value_;
};

// Text form "2024-03-09" in the local time zone; SQL form "date'2024-03-09'".
class Date final : public Data {
 public:
  explicit Date(TimePoint time = {}) : time_(time) {}
  std::string Sql() const override;
  std::string String() const override;
  DataTypePtr Type() const override { return datatype::DateType; }
  Result<void> Scan(const std::any& source);
  TimePoint Time() const { return time_; }
  // Seconds east of UTC of the local time zone at this instant.
  int32_t UtcOffset() const;

 private:
  TimePoint time_;
};

// Text form "2024-03-09 07:05:00.120" in the local time zone, milliseconds truncated; SQL form
// "timestamp'2024-03-09 07:05:00.120'".
class Timestamp final : public Data {
 public:
  explicit Timestamp(TimePoint time = {}) : time_(time) {}
  std::string Sql() const override;
  std::string String() const override;
  DataTypePtr Type() const override { return datatype::TimestampType; }
  Result<void> Scan(const std::any& source);
  TimePoint Time() const { return time_; }
  int32_t UtcOffset() const;

 private:
  TimePoint time_;
};

// "NULL" in both forms; Scan accepts anything and changes nothing.
class NullData final : public Data {
 public:
  std::string Sql() const override { return "NULL"; }
  std::string String() const override { return "NULL"; }
  DataTypePtr Type() const override { return datatype::NullType; }
  Result<void> Scan(const std::any&) { return Ok(); }
};

// Fixed- and variable-length text: the values of CHAR(n) and VARCHAR(n) columns, kept as the
// service sends them; they behave like a String of their type.
class Char final : public Data {
 public:
  Char() = default;
  Char(int64_t length, std::string data) : length_(length), data_(std::move(data)) {}
  std::string Sql() const override;
  std::string String() const override { return data_; }
  DataTypePtr Type() const override;
  Result<void> Scan(const std::any& source);
  const std::string& Data() const { return data_; }
  int64_t Length() const { return length_; }

 private:
  int64_t length_ = 0;
  std::string data_;
};

class VarChar final : public Data {
 public:
  VarChar() = default;
  VarChar(int64_t length, std::string data) : length_(length), data_(std::move(data)) {}
  std::string Sql() const override;
  std::string String() const override { return data_; }
  DataTypePtr Type() const override;
  Result<void> Scan(const std::any& source);
  const std::string& Data() const { return data_; }
  int64_t Length() const { return length_; }

 private:
  int64_t length_ = 0;
  std::string data_;
};

// One row: entry i belongs to result column i; a null entry is SQL NULL.
class Record {
 public:
  Record() = default;
  explicit Record(size_t capacity) { entries_.reserve(capacity); }

  void Append(DataPtr entry) { entries_.push_back(std::move(entry)); }
  size_t Len() const { return entries_.size(); }
  // Fails with "index out of range [i] with length n" outside 0..Len()-1.
  Result<DataPtr> Get(size_t index) const;
  // "[1, a, NULL]": each entry's text form, NULL for a null entry, ", " between them.
  std::string String() const;

 private:
  std::vector<DataPtr> entries_;
};

// A Timestamp from milliseconds since the epoch written as a signed 64-bit decimal integer.
// Fails with the integer reader's error ("invalid syntax" or "value out of range").
Result<Timestamp> NewTimestamp(std::string_view text);

}  // namespace quelt::client::data
