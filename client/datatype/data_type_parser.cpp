/*
 * Splits a type name into tokens and reads a data type from them. ParseDataType fills the queue,
 * takes the first token as the type name and hands decimal and character types to their own
 * readers, which consume the parameters from the same queue through peek, poll and expect. Tokens
 * left over after that are ignored.
 */
#include "client/datatype/data_type_parser.h"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/text.h"

namespace quelt::client::datatype {

namespace {

// Which bytes are identifier characters: a word character, a full stop or a backquote. The
// pattern is applied once per byte value at start-up; bytes of 128 and above never match.
const std::array<bool, 256>& IdentifierBytes() {
  static const std::array<bool, 256> table = [] {
    const RE2 pattern("\\w|\\.|`");
    std::array<bool, 256> out{};
    for (int b = 0; b < 128; ++b) {
      const char c = static_cast<char>(b);
      out[b] = RE2::FullMatch(std::string_view(&c, 1), pattern);
    }
    return out;
  }();
  return table;
}

}  // namespace

Result<int64_t> ParseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return Fail("invalid syntax");
  // Accumulate as a negative number so that the minimum value fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  // Overflow is only noted here, so that a bad character later in the text still reports "invalid
  // syntax".
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return Fail("invalid syntax");
    const int digit = c - '0';
    // The division truncates toward zero, giving the lowest value that can still take this digit.
    // At -922337203685477580, a digit 8 passes and gives exactly the minimum, while a digit 9
    // raises the bound to -922337203685477579 and overflows.
    if (value < (kMin + digit) / 10) {
      overflow = true;
    } else {
      value = value * 10 - digit;
    }
  }
  // The minimum has no positive counterpart, so without a minus sign it is out of range too.
  if (overflow || (!negative && value == kMin)) return Fail("value out of range");
  return negative ? value : -value;
}

DataTypeParser NewDataTypeParser() { return DataTypeParser(); }

void DataTypeParser::tokenize(std::string_view name) {
  const auto& ident = IdentifierBytes();
  const auto is_ident = [&](size_t i) { return ident[static_cast<unsigned char>(name[i])]; };
  size_t start = 0;
  for (size_t p = 1; p <= name.size(); ++p) {
    // Cuts between two bytes unless both are identifier bytes, so every other byte stands alone:
    // "decimal(10,2)" becomes decimal ( 10 , 2 ).
    if (p == name.size() || !is_ident(p) || !is_ident(p - 1)) {
      const std::string_view token = TrimSpace(name.substr(start, p - start));
      // Blank pieces are dropped, so no queued token is empty and an empty text from peek or poll
      // means the end.
      if (!token.empty()) queue_.emplace_back(token);
      start = p;
    }
  }
}

const std::string& DataTypeParser::peek() const {
  static const std::string kEmpty;
  return queue_.empty() ? kEmpty : queue_.front();
}

std::string DataTypeParser::poll() {
  if (queue_.empty()) return {};
  std::string token = std::move(queue_.front());
  queue_.pop_front();
  return token;
}

Result<void> DataTypeParser::expect(char c) {
  // The token is consumed even when it does not match.
  const std::string token = poll();
  if (token.empty() || token[0] != c) {
    return Fail(fmt::format("Expect char is '{}', but got others.", c));
  }
  return Ok();
}

Result<DataTypePtr> DataTypeParser::ParseDataType(std::string_view name) {
  // Removes what an earlier parse on this object left unread.
  queue_.clear();
  tokenize(name);
  const TypeID code = TypeCodeFromStr(poll());
  switch (code) {
    case TypeID::DECIMAL:
      return parseDecimal();
    case TypeID::CHAR:
    case TypeID::VARCHAR:
      return parseCharacter(code);
    default:
      return std::make_shared<const PrimitiveType>(code);
  }
}

Result<DataTypePtr> DataTypeParser::parseDecimal() {
  // A bare "decimal" means precision 10 and scale 0.
  if (peek() != "(") return std::make_shared<const DecimalType>(10, 0);
  if (auto ok = expect('('); !ok) return std::unexpected(ok.error());
  const auto precision = ParseInt64(poll());
  if (!precision) return Fail("parse DecimalType error with invalid precision");
  int64_t scale = 0;
  if (peek() == ",") {
    if (auto ok = expect(','); !ok) return std::unexpected(ok.error());
    const auto parsed = ParseInt64(poll());
    if (!parsed) return Fail("parse DecimalType error with invalid scale");
    scale = *parsed;
  }
  if (auto ok = expect(')'); !ok) return std::unexpected(ok.error());
  return std::make_shared<const DecimalType>(*precision, scale);
}

Result<DataTypePtr> DataTypeParser::parseCharacter(TypeID code) {
  const auto make = [code](int64_t length) -> DataTypePtr {
    if (code == TypeID::CHAR) return std::make_shared<const CharType>(length);
    return std::make_shared<const VarcharType>(length);
  };
  if (peek() != "(") return make(10);
  if (auto ok = expect('('); !ok) return std::unexpected(ok.error());
  // Digits split by white space are joined: "char(1 2)" has the length 12.
  std::string length = poll();
  std::string token = poll();
  // A sign is a separate token, so "char(-5)" starts with "-" and gains the "5" here.
  while (!token.empty() && ParseInt64(token)) {
    length += token;
    token = poll();
  }
  if (token.empty() || token[0] != ')') return Fail("Expect char is ')', but got others.");
  // A length that is no valid number becomes 0 instead of an error, as in "char(x)".
  const auto parsed = ParseInt64(length);
  return make(parsed ? *parsed : 0);
}

}  // namespace quelt::client::datatype
