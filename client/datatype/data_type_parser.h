// Turns a SQL type name such as "decimal(10,2)" or "varchar(255)" into a DataType. Only the
// decimal and character types take parameters; every other name maps to a PrimitiveType by its
// code, and whatever follows it is ignored ("array<int>" is the primitive ARRAY).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "client/datatype/data_type.h"
#include "common/result.h"

namespace quelt::client::datatype {

// Reads a signed 64-bit decimal integer: an optional "+" or "-", then one or more digits and
// nothing else (leading zeros allowed). Fails with "invalid syntax" or "value out of range";
// the text itself is never repeated in the error.
Result<int64_t> ParseInt64(std::string_view text);

// One parser per type name: it holds the token queue of the name being parsed and is discarded
// afterwards. Not for use by several threads at once.
class DataTypeParser {
 public:
  // Fails with "parse DecimalType error with invalid precision", "parse DecimalType error with
  // invalid scale" or "Expect char is '<c>', but got others." for c in ( , ).
  Result<DataTypePtr> ParseDataType(std::string_view name);

 private:
  void tokenize(std::string_view name);
  // The first token (peek) or removes it (poll); the empty text when the queue is empty.
  const std::string& peek() const;
  std::string poll();
  // Polls a token and requires it to start with `c`.
  Result<void> expect(char c);
  Result<DataTypePtr> parseDecimal();
  Result<DataTypePtr> parseCharacter(TypeID code);

  std::deque<std::string> queue_;
};

DataTypeParser NewDataTypeParser();

}  // namespace quelt::client::datatype
