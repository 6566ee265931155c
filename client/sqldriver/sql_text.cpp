#include "client/sqldriver/sql_text.h"

namespace quelt::client::sqldriver {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsWordChar(char c) { return IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

// The offset just past the quoted text that opens at `open`. Backslash escapes the next
// character in '...' and "..." as the service's dialect reads them; a backquoted identifier has
// no escapes (a doubled backquote reads as two adjacent identifiers, which ends the same way).
size_t SkipQuoted(std::string_view sql, size_t open) {
  const char quote = sql[open];
  const bool backslash_escapes = quote != '`';
  for (size_t i = open + 1; i < sql.size(); ++i) {
    if (backslash_escapes && sql[i] == '\\') {
      ++i;
    } else if (sql[i] == quote) {
      return i + 1;
    }
  }
  return sql.size();
}

}  // namespace

std::vector<Placeholder> FindPlaceholders(std::string_view sql, PlaceholderStyle style) {
  std::vector<Placeholder> found;
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      i = SkipQuoted(sql, i);
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const size_t newline = sql.find('\n', i + 2);
      i = newline == std::string_view::npos ? sql.size() : newline + 1;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const size_t close = sql.find("*/", i + 2);
      i = close == std::string_view::npos ? sql.size() : close + 2;
    } else if (style == PlaceholderStyle::Positional && c == '?') {
      found.push_back({i, i + 1, {}});
      ++i;
    } else if (style == PlaceholderStyle::Named && c == '@' && i + 1 < sql.size() &&
               IsAsciiLetter(sql[i + 1])) {
      size_t end = i + 2;
      while (end < sql.size() && IsWordChar(sql[end])) ++end;
      found.push_back({i, end, sql.substr(i + 1, end - i - 1)});
      i = end;
    } else {
      ++i;
    }
  }
  return found;
}

}  // namespace quelt::client::sqldriver
