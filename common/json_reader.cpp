#include "common/json_reader.h"

#include <fmt/format.h>

namespace quelt {

namespace {

// Thrown from the parser's callback to stop at the first array or object past the limit.
struct TooDeep {};

}  // namespace

Result<nlohmann::json> ReadJson(std::string_view text, size_t max_depth) {
  try {
    if (max_depth == kAnyJsonDepth) return nlohmann::json::parse(text);
    // The callback sees the number of arrays and objects around the one that starts.
    return nlohmann::json::parse(
        text, [max_depth](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
          if ((event == nlohmann::json::parse_event_t::object_start ||
               event == nlohmann::json::parse_event_t::array_start) &&
              static_cast<size_t>(depth) >= max_depth) {
            throw TooDeep{};
          }
          return true;
        });
  } catch (const TooDeep&) {
    return Fail(fmt::format("JSON nested deeper than {} levels", max_depth));
  } catch (const nlohmann::json::parse_error& error) {
    // byte is one past the offending character, counted from 1.
    const size_t offset = error.byte == 0 ? 0 : error.byte - 1;
    if (offset >= text.size()) return Fail("unexpected end of JSON input");
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < offset; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return Fail(fmt::format("invalid JSON at line {}, column {}", line, column));
  } catch (const nlohmann::json::exception&) {
    // A number beyond the range of a double (1e999) is well-formed text the reader cannot hold.
    return Fail("JSON number out of range");
  }
}

std::string JsonKind(const nlohmann::json& value) {
  if (value.is_number()) return "number";
  if (value.is_boolean()) return "bool";
  if (value.is_binary()) return "binary";
  return value.type_name();
}

}  // namespace quelt
