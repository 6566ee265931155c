/*
 * Turns JSON schema text into typed columns. ParseSchema checks the nesting depth and the shape of
 * the field objects, then hands each column's type to ParseDataType. That function calls itself
 * for array and map parts, and for a struct it encodes the object as text again and goes back
 * through ParseSchema, so nested fields follow the same rules as top-level ones. The depth check
 * has to come first because it bounds this mutual recursion.
 */
#include "client/data/schema.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "client/datatype/data_type_parser.h"
#include "client/logutils/log.h"
#include "common/json_reader.h"

namespace quelt::client::data {

namespace {

using datatype::Column;
using datatype::DataTypePtr;
using logutils::DefaultLogger;

// Deep enough for any real schema; beyond it the recursive reading (and re-encoding of struct
// types) would risk the thread's stack.
constexpr size_t kMaxDepth = 1000;

std::unexpected<Error> Logged(std::string message) {
  // Logging comes before the move; afterwards the message may be empty.
  DefaultLogger().Info(message);
  return Fail(std::move(message));
}

std::unexpected<Error> SchemaError(std::string_view reason) {
  return Logged(fmt::format("parse result schema error:{}", reason));
}

// Letter-case-insensitive equality with an ASCII lower-case name, folding as Unicode does for
// the two non-ASCII letters that fold onto ASCII ones (long s and the Kelvin sign).
bool FoldEquals(std::string_view key, std::string_view lower) {
  // Counts bytes of the key, not letters: a folded long s moves it by 2 and a Kelvin sign by 3, so
  // a key may be longer than the name and still match.
  size_t i = 0;
  for (char want : lower) {
    if (i >= key.size()) return false;
    char c = key[i];
    if (key.substr(i, 2) == "\xC5\xBF") {
      c = 's';
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      c = 'k';
      i += 3;
    } else {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      ++i;
    }
    if (c != want) return false;
  }
  // Bytes left over mean a longer key, such as "names" against "name".
  return i == key.size();
}

// The member for `name`: the exact key when present, else the first key equal to it in any
// letter case.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view name) {
  if (auto it = object.find(name); it != object.end()) return &*it;
  // The library's default object keeps its keys sorted, so "first" means key order, not document
  // order: of "Fields" and "FIELDS", the latter wins.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (FoldEquals(it.key(), name)) return &*it;
  }
  return nullptr;
}

// Walks with its own stack, since recursion would run into the very depth it is meant to detect.
// The root counts as 1 and scalars count too: {"fields":[{"type":"integer"}]} has depth 4.
size_t Depth(const nlohmann::json& root) {
  size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, size_t>> stack = {{&root, 1}};
  while (!stack.empty()) {
    auto [value, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    // Stops at the first value past the limit; the result is then kMaxDepth + 1, which is enough
    // for the caller's comparison.
    if (deepest > kMaxDepth) break;
    if (value->is_structured()) {
      for (const auto& child : *value) stack.emplace_back(&child, depth + 1);
    }
  }
  return deepest;
}

// The type pointer borrows from the parsed document, which must outlive it; nullptr means the
// member is absent.
struct FieldObject {
  std::string name;
  const nlohmann::json* type = nullptr;
};

}  // namespace

Result<std::vector<Column>> ParseSchema(std::string_view text) {
  Result<nlohmann::json> document = ReadJson(text);
  if (!document) return SchemaError(document.error().message());
  if (Depth(*document) > kMaxDepth) {
    return SchemaError(fmt::format("JSON nested deeper than {} levels", kMaxDepth));
  }
  // The whole shape is checked before any type is read, so a shape error wins over a type error.
  std::vector<FieldObject> fields;
  if (!document->is_null()) {
    if (!document->is_object()) {
      return SchemaError(
          fmt::format("cannot read a JSON {} as the schema object", JsonKind(*document)));
    }
    const nlohmann::json* list = Member(*document, "fields");
    if (list != nullptr && !list->is_null()) {
      if (!list->is_array()) {
        return SchemaError(fmt::format("cannot read a JSON {} as \"fields\"", JsonKind(*list)));
      }
      fields.reserve(list->size());
      for (const nlohmann::json& item : *list) {
        FieldObject field;
        // A null item still becomes a field, with an empty name and no type, so it fails later in
        // ParseDataType rather than as a shape error.
        if (!item.is_null()) {
          if (!item.is_object()) {
            return SchemaError(
                fmt::format("cannot read a JSON {} as a field object", JsonKind(item)));
          }
          if (const nlohmann::json* name = Member(item, "name"); name && !name->is_null()) {
            if (!name->is_string()) {
              return SchemaError(fmt::format("cannot read a JSON {} as \"name\"", JsonKind(*name)));
            }
            field.name = name->get<std::string>();
          }
          field.type = Member(item, "type");
        }
        fields.push_back(std::move(field));
      }
    }
  }
  std::vector<Column> columns;
  columns.reserve(fields.size());
  for (FieldObject& field : fields) {
    auto type = ParseDataType(field.type);
    // Returned without the schema prefix. The first bad type ends the reading, and no partial
    // column list is returned.
    if (!type) return std::unexpected(type.error());
    columns.push_back(Column{std::move(field.name), std::move(*type), ""});
  }
  return columns;
}

Result<DataTypePtr> ParseDataType(const nlohmann::json* value) {
  if (value != nullptr && value->is_string()) {
    return datatype::NewDataTypeParser().ParseDataType(value->get_ref<const std::string&>());
  }
  if (value != nullptr && value->is_object()) {
    // An object without a string "type" is read as an array, so {} fails because its elementType
    // is missing.
    std::string kind = "array";
    if (auto it = value->find("type"); it != value->end() && it->is_string()) {
      kind = it->get<std::string>();
    }
    // Looks up the exact key only, unlike Member; a missing part becomes nullptr, which the
    // recursive call rejects.
    const auto member = [value](const char* name) -> const nlohmann::json* {
      auto it = value->find(name);
      return it == value->end() ? nullptr : &*it;
    };
    if (kind == "array") {
      auto element = ParseDataType(member("elementType"));
      if (!element) return element;
      return std::make_shared<const datatype::ArrayType>(std::move(*element));
    }
    if (kind == "map") {
      // The key type is read first, so its error is the one reported when both are bad.
      auto key = ParseDataType(member("keyType"));
      if (!key) return key;
      auto val = ParseDataType(member("valueType"));
      if (!val) return val;
      return std::make_shared<const datatype::MapType>(std::move(*key), std::move(*val));
    }
    if (kind == "struct") {
      std::string encoded;
      // dump throws when a string is not valid UTF-8; catching it here turns that into an ordinary
      // failure.
      try {
        encoded = value->dump();
      } catch (const nlohmann::json::exception& error) {
        return Logged(fmt::format("json parse struct error:{}", error.what()));
      }
      // The shape of a nested struct is checked only now, when its column's type is read. Without
      // "fields" it becomes a struct type with no members.
      auto fields = ParseSchema(encoded);
      if (!fields) return std::unexpected(fields.error());
      return std::make_shared<const datatype::StructType>(std::move(*fields));
    }
  }
  // Reached for nullptr, JSON null, numbers, booleans, arrays and objects of an unknown kind.
  return Logged("invalid complex type name");
}

}  // namespace quelt::client::data
