// Reads the column schema that the job status carries as JSON text:
//   {"fields": [{"name": "id", "type": "integer"},
//               {"name": "tags", "type": {"type": "array", "elementType": "string"}}]}
// A column type is a type name (read by the type-name parser) or an object for an array, map or
// struct type, nested to any depth. Failures are logged at Info level through DefaultLogger
// before they are returned, except those of the type-name parser, which pass through as they are.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/datatype/data_type.h"
#include "common/result.h"

namespace quelt::client::data {

// The columns in the order of the field objects. "fields", "name" and "type" are matched in any
// letter case (an exact match first); other members are ignored. A missing "fields", or JSON
// null as the whole text, gives no columns. Fails with "parse result schema error:" + the
// reason when the text is not JSON of that shape (nesting deeper than 1000 levels included),
// or with the failure of a column's type.
Result<std::vector<datatype::Column>> ParseSchema(std::string_view text);

// One column type: a JSON string, or an object whose exact member "type" is "array" (also when
// "type" is absent or not a string), "map" or "struct". `value` is nullptr when the member is
// absent. Anything else fails with "invalid complex type name".
Result<datatype::DataTypePtr> ParseDataType(const nlohmann::json* value);

}  // namespace quelt::client::data
