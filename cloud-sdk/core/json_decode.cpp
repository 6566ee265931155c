/*
 * Splits a JSON object's text into its top-level members and turns a member's raw text into a
 * typed field. objectMembers first has the whole text checked by ReadJson, then walks the same
 * text with the skip helpers, which do no checking of their own and depend on that first pass. The
 * readers then take one RawMember at a time and, apart from readEnumText, parse its slice again
 * through parseMember. They assign the field as their last step, so a failed read leaves it as it
 * was.
 */
#include "cloud-sdk/core/json_decode.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace quelt::cloud_sdk::core {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns text.size() when nothing but white space is left, so the caller must know that a
// character follows before indexing with the result.
size_t skipSpace(std::string_view text, size_t at) {
  while (at < text.size() && isSpace(text[at])) ++at;
  return at;
}

// End of the string that opens at `at` (one past its closing quote). The text is valid JSON.
size_t skipString(std::string_view text, size_t at) {
  // The first ++at steps over the opening quote.
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return text.size();
}

// End of the value that starts at `at`. The text is valid JSON.
size_t skipValue(std::string_view text, size_t at) {
  if (text[at] == '"') return skipString(text, at);
  if (text[at] == '{' || text[at] == '[') {
    // One counter serves both bracket kinds, because valid JSON closes them in matching order. For
    // [1,{"b":"]}"}] it goes 1, 2, 1, 0.
    int depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        // Strings are jumped whole, so brackets inside them do not change the depth.
        at = skipString(text, at);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return at + 1;
      }
      ++at;
    }
    return at;
  }
  // A number, true, false or null has no closing mark of its own and runs up to white space, a
  // comma or the bracket that closes its parent.
  while (at < text.size() && !isSpace(text[at]) && text[at] != ',' && text[at] != '}' &&
         text[at] != ']') {
    ++at;
  }
  return at;
}

Result<nlohmann::json> parseMember(const RawMember& member) {
  try {
    return nlohmann::json::parse(member.raw);
  } catch (const std::exception&) {
    // The parser's own message is dropped because it can quote the input; the key alone identifies
    // the failure.
    return Fail(fmt::format("cannot decode member \"{}\"", member.key));
  }
}

std::unexpected<Error> wrongKind(const RawMember& member, std::string_view want,
                                 const nlohmann::json& got) {
  return Fail(
      fmt::format("cannot decode member \"{}\": want {}, got {}", member.key, want, JsonKind(got)));
}

}  // namespace

Result<std::vector<RawMember>> objectMembers(std::string_view text, std::string_view record) {
  auto document = ReadJson(text);
  if (!document) return Fail(document.error());
  if (document->is_null()) return std::vector<RawMember>{};
  if (!document->is_object()) {
    return Fail(fmt::format("cannot decode {} into {}", JsonKind(*document), record));
  }
  std::vector<RawMember> members;
  // Adding 1 is right only because the checks above leave nothing but an object here.
  size_t at = skipSpace(text, 0) + 1;  // past '{'
  // Each pass reads one member. With {"a":1,"b":2}, the first starts at 1, finds the key in [1,4)
  // and the value in [5,6); the second meets the comma at 6 and starts its key at 7.
  while (true) {
    at = skipSpace(text, at);
    if (text[at] == '}') break;
    if (text[at] == ',') at = skipSpace(text, at + 1);
    const size_t keyEnd = skipString(text, at);
    std::string key = nlohmann::json::parse(text.substr(at, keyEnd - at)).get<std::string>();
    at = skipSpace(text, keyEnd) + 1;  // past ':'
    at = skipSpace(text, at);
    const size_t valueEnd = skipValue(text, at);
    // The slice has no white space around it, which readEnumText relies on when it compares with
    // null. Repeated keys are not merged here.
    members.push_back({std::move(key), text.substr(at, valueEnd - at)});
    at = valueEnd;
  }
  return members;
}

Result<void> readText(const RawMember& member, std::optional<std::string>& field) {
  auto value = parseMember(member);
  if (!value) return Fail(value.error());
  if (value->is_null()) return Ok();
  if (!value->is_string()) return wrongKind(member, "a string", *value);
  field = value->get<std::string>();
  return Ok();
}

Result<void> readBool(const RawMember& member, std::optional<bool>& field) {
  auto value = parseMember(member);
  if (!value) return Fail(value.error());
  if (value->is_null()) return Ok();
  if (!value->is_boolean()) return wrongKind(member, "a bool", *value);
  field = value->get<bool>();
  return Ok();
}

namespace {

// Accepts a number only if it is stored as an integer and fits Int. Non-negative numbers parse as
// unsigned and are compared as uint64_t, so 9223372036854775808 is refused for int64_t instead of
// wrapping. Floating forms such as 1e3 or 1.0 match no branch and reach the final error, even when
// their value is whole.
template <typename Int>
Result<void> readInteger(const RawMember& member, std::optional<Int>& field) {
  auto value = parseMember(member);
  if (!value) return Fail(value.error());
  if (value->is_null()) return Ok();
  if (value->is_number_unsigned()) {
    const auto number = value->get<uint64_t>();
    if (number <= static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      field = static_cast<Int>(number);
      return Ok();
    }
  } else if (value->is_number_integer()) {
    const auto number = value->get<int64_t>();
    if (number >= std::numeric_limits<Int>::min() && number <= std::numeric_limits<Int>::max()) {
      field = static_cast<Int>(number);
      return Ok();
    }
  } else if (!value->is_number()) {
    return wrongKind(member, "an integer", *value);
  }
  return Fail(fmt::format("cannot decode member \"{}\": the number is not a {}-bit integer",
                          member.key, sizeof(Int) * 8));
}

}  // namespace

Result<void> readInt64(const RawMember& member, std::optional<int64_t>& field) {
  return readInteger(member, field);
}

Result<void> readInt32(const RawMember& member, std::optional<int32_t>& field) {
  return readInteger(member, field);
}

Result<void> readTextList(const RawMember& member, std::optional<std::vector<std::string>>& field) {
  auto value = parseMember(member);
  if (!value) return Fail(value.error());
  if (value->is_null()) return Ok();
  if (!value->is_array()) return wrongKind(member, "an array", *value);
  // Collected apart from the field, so a bad element half-way does not leave a partial list
  // behind.
  std::vector<std::string> texts;
  for (const auto& element : *value) {
    if (element.is_null()) {
      // A null element becomes an empty string, which keeps the positions of the others.
      texts.emplace_back();
    } else if (element.is_string()) {
      texts.push_back(element.get<std::string>());
    } else {
      return wrongKind(member, "an array of strings", element);
    }
  }
  field = std::move(texts);
  return Ok();
}

Result<void> readEnumText(const RawMember& member, std::optional<std::string>& field) {
  // Compares the raw text, so the unquoted null is absent while the string "null" gives the text
  // null.
  if (member.raw == "null") return Ok();
  std::string_view text = member.raw;
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  field = std::string(text);
  return Ok();
}

Result<void> readRawArray(const RawMember& member, std::optional<std::string>& field, bool nested) {
  auto value = parseMember(member);
  if (!value) return Fail(value.error());
  if (value->is_null()) return Ok();
  if (!value->is_array()) return wrongKind(member, "an array", *value);
  if (nested) {
    for (const auto& element : *value) {
      // Null passes as an element: [[1],null] is accepted, [1] is not.
      if (!element.is_array() && !element.is_null()) {
        return wrongKind(member, "an array of arrays", element);
      }
    }
  }
  // Stores the original text, not a dump of the parsed value, which could change long numbers. The
  // parse above serves only to check the shape.
  field = std::string(member.raw);
  return Ok();
}

}  // namespace quelt::cloud_sdk::core
