// The SQL type model of query results: type codes (TypeID), the data type kinds built on them
// and the Column record. Every kind is an immutable value, shared between columns and threads
// through DataTypePtr.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quelt::client::datatype {

// Integer code of a SQL type. Codes outside 0..17 may occur (a PrimitiveType may carry any
// code); String names them "TYPE_UNKNOWN".
enum class TypeID : int32_t {
  BIGINT = 0,
  DOUBLE = 1,
  BOOLEAN = 2,
  STRING = 3,
  DECIMAL = 4,
  MAP = 5,
  ARRAY = 6,
  VOID = 7,
  TINYINT = 8,
  SMALLINT = 9,
  INT = 10,
  FLOAT = 11,
  CHAR = 12,
  VARCHAR = 13,
  DATE = 14,
  TIMESTAMP = 15,
  BINARY = 16,
  STRUCT = 17,
};

// The code for a type name, in any letter case, with the aliases LONG, NULL, BYTE, SHORT,
// INTEGER and REAL. Every other name is STRING, so this never fails.
TypeID TypeCodeFromStr(std::string_view name);

// "BIGINT" .. "STRUCT", or "TYPE_UNKNOWN" for a code outside the table.
std::string String(TypeID id);

// A TypeID written in JSON: the value must be a string, read with TypeCodeFromStr. Anything
// else fails with "invalid syntax".
Result<TypeID> TypeIDFromJson(const nlohmann::json& value);

class DataType {
 public:
  virtual ~DataType() = default;
  virtual TypeID ID() const = 0;
  virtual std::string Name() const = 0;
  std::string String() const { return Name(); }
};

using DataTypePtr = std::shared_ptr<const DataType>;

struct Column {
  std::string Name;
  DataTypePtr Type;
  std::string Comment;
};

class PrimitiveType final : public DataType {
 public:
  explicit PrimitiveType(TypeID code) : TypeCode(code) {}
  TypeID ID() const override { return TypeCode; }
  std::string Name() const override;

  TypeID TypeCode;
};

class CharType final : public DataType {
 public:
  explicit CharType(int64_t length) : Length(length) {}
  TypeID ID() const override { return TypeID::CHAR; }
  std::string Name() const override;

  int64_t Length;
};

class VarcharType final : public DataType {
 public:
  explicit VarcharType(int64_t length) : Length(length) {}
  TypeID ID() const override { return TypeID::VARCHAR; }
  std::string Name() const override;

  int64_t Length;
};

class DecimalType final : public DataType {
 public:
  DecimalType(int64_t precision, int64_t scale) : Precision(precision), Scale(scale) {}
  TypeID ID() const override { return TypeID::DECIMAL; }
  std::string Name() const override;

  int64_t Precision;
  int64_t Scale;
};

class ArrayType final : public DataType {
 public:
  explicit ArrayType(DataTypePtr element) : ElementType(std::move(element)) {}
  TypeID ID() const override { return TypeID::ARRAY; }
  std::string Name() const override;

  DataTypePtr ElementType;
};

class MapType final : public DataType {
 public:
  MapType(DataTypePtr key, DataTypePtr value)
      : KeyType(std::move(key)), ValueType(std::move(value)) {}
  TypeID ID() const override { return TypeID::MAP; }
  std::string Name() const override;

  DataTypePtr KeyType;
  DataTypePtr ValueType;
};

class StructType final : public DataType {
 public:
  explicit StructType(std::vector<Column> fields) : Fields(std::move(fields)) {}
  TypeID ID() const override { return TypeID::STRUCT; }
  std::string Name() const override;

  // The type of the first field named exactly `name` (letter case counts), or nullptr.
  DataTypePtr FieldType(std::string_view name) const;

  std::vector<Column> Fields;
};

// One shared instance for each code that has no kind of its own.
inline const DataTypePtr BigIntType = std::make_shared<const PrimitiveType>(TypeID::BIGINT);
inline const DataTypePtr DoubleType = std::make_shared<const PrimitiveType>(TypeID::DOUBLE);
inline const DataTypePtr BooleanType = std::make_shared<const PrimitiveType>(TypeID::BOOLEAN);
inline const DataTypePtr StringType = std::make_shared<const PrimitiveType>(TypeID::STRING);
inline const DataTypePtr NullType = std::make_shared<const PrimitiveType>(TypeID::VOID);
inline const DataTypePtr TinyIntType = std::make_shared<const PrimitiveType>(TypeID::TINYINT);
inline const DataTypePtr SmallIntType = std::make_shared<const PrimitiveType>(TypeID::SMALLINT);
inline const DataTypePtr IntType = std::make_shared<const PrimitiveType>(TypeID::INT);
inline const DataTypePtr FloatType = std::make_shared<const PrimitiveType>(TypeID::FLOAT);
inline const DataTypePtr DateType = std::make_shared<const PrimitiveType>(TypeID::DATE);
inline const DataTypePtr TimestampType = std::make_shared<const PrimitiveType>(TypeID::TIMESTAMP);
inline const DataTypePtr BinaryType = std::make_shared<const PrimitiveType>(TypeID::BINARY);

}  // namespace quelt::client::datatype
