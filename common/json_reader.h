// Reads JSON text into a document. Its error texts name the position and the kind of fault but
// never repeat the input, which may hold secrets (settings) or customer data (results).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quelt {

// The whole text must be one JSON value, optionally surrounded by white space. Errors:
// "unexpected end of JSON input", "invalid JSON at line L, column C" or "JSON number out of range".
Result<nlohmann::json> ReadJson(std::string_view text);

// "object", "array", "string", "number", "bool" or "null": the JSON kind of a value.
std::string JsonKind(const nlohmann::json& value);

}  // namespace quelt
