// The text format of delimited result objects. Zero or empty fields stand for the defaults:
// comma, backslash, double quote and a single line feed.
#pragma once

#include <cstdint>
#include <string>

namespace quelt::client::brumo {

struct Dialect {
  int32_t Delimiter = 0;       // code point between fields
  int32_t EscapeChar = 0;      // code point that escapes a quote inside a quoted field
  int32_t QuoteChar = 0;       // code point that opens and closes a quoted field
  std::string LineTerminator;  // bytes that end a record

  // Fills each zero or empty field with its default; set fields keep their values.
  void setDefaults();
};

// The UTF-8 bytes of a code point; EF BF BD (U+FFFD) for a value that is no Unicode scalar
// (negative, a surrogate or above U+10FFFF).
std::string EncodeRune(int32_t code_point);

}  // namespace quelt::client::brumo
