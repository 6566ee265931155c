/*
 * Fills the gaps in a dialect and encodes code points as UTF-8.
 */
#include "client/brumo/csv_parse_param.h"

namespace quelt::client::brumo {

void Dialect::setDefaults() {
  // Zero means unset, so U+0000 cannot serve as delimiter, escape or quote.
  if (Delimiter == 0) Delimiter = ',';
  if (EscapeChar == 0) EscapeChar = '\\';
  if (QuoteChar == 0) QuoteChar = '"';
  if (LineTerminator.empty()) LineTerminator.push_back('\n');
}

std::string EncodeRune(int32_t cp) {
  // Replaced before the length is chosen, so the substitute takes the three-byte branch.
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  char out[4];
  size_t n;
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    // For U+00E9, cp >> 6 is 3 and the low bits are 0x29, giving C3 A9.
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  return std::string(out, n);
}

}  // namespace quelt::client::brumo
