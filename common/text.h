// Small text helpers on ASCII, for protocol text (header names, endpoints, JSON keys, URLs): no
// locale, and no allocation but the text they return.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelt {

// `text` without the ASCII white space (space, tab, CR, LF, VT, FF) at either end.
inline std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Equal but for the case of ASCII letters.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The ASCII letters of `text` in lower case; other bytes unchanged.
inline std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline constexpr char kHexUpper[] = "0123456789ABCDEF";
inline constexpr char kHexLower[] = "0123456789abcdef";

// Two hex digits per byte, in upper or lower case.
inline void AppendHex(std::string& out, const void* data, size_t size, bool upper = true) {
  const char* digits = upper ? kHexUpper : kHexLower;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xF]);
  }
}

// RFC 3986's unreserved bytes: letters, digits, "-", "_", ".", "~".
inline bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// "%" and the byte in two upper-case hex digits.
inline void AppendPercentByte(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexUpper[c >> 4]);
  out.push_back(kHexUpper[c & 0xF]);
}

// `text` with every byte that `keep` refuses written as %XX.
template <typename Keep>
std::string PercentEncode(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      AppendPercentByte(out, c);
    }
  }
  return out;
}

}  // namespace quelt
