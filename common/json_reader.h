// Reads JSON text into a document. Its error texts name the position and the kind of fault but
// never repeat the input, which may hold secrets (settings) or customer data (results).
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quelt {

// Reading itself follows no recursion, so a document of any depth is read safely; a caller whose
// own use of the document recurses (writing it out, copying it) passes the depth it can follow.
inline constexpr size_t kAnyJsonDepth = std::numeric_limits<size_t>::max();

// The whole text must be one JSON value, optionally surrounded by white space. Errors:
// "unexpected end of JSON input", "invalid JSON at line L, column C", "JSON number out of range"
// or, for arrays and objects nested more than `max_depth` levels, "JSON nested deeper than N
// levels"; the first fault in the text decides.
Result<nlohmann::json> ReadJson(std::string_view text, size_t max_depth = kAnyJsonDepth);

// "object", "array", "string", "number", "bool" or "null": the JSON kind of a value.
std::string JsonKind(const nlohmann::json& value);

}  // namespace quelt
