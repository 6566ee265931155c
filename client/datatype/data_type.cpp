/*
 * Translates between type names and TypeID codes and builds the printable name of each data type.
 * Both directions of the translation share one table indexed by code, with aliases consulted only
 * when reading. Container names are built recursively, each asking its element, key, value or
 * field types for their own names.
 */
#include "client/datatype/data_type.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace quelt::client::datatype {

namespace {

// The position of a name is its TypeID value, and lookups cast between the two, so the order must
// match the enum.
constexpr std::array<std::string_view, 18> kNames = {
    "BIGINT",   "DOUBLE", "BOOLEAN", "STRING", "DECIMAL", "MAP",  "ARRAY",     "VOID",   "TINYINT",
    "SMALLINT", "INT",    "FLOAT",   "CHAR",   "VARCHAR", "DATE", "TIMESTAMP", "BINARY", "STRUCT",
};

// Aliases work one way: "LONG" reads as BIGINT, which prints as "BIGINT".
constexpr std::pair<std::string_view, TypeID> kAliases[] = {
    {"LONG", TypeID::BIGINT},    {"NULL", TypeID::VOID},   {"BYTE", TypeID::TINYINT},
    {"SHORT", TypeID::SMALLINT}, {"INTEGER", TypeID::INT}, {"REAL", TypeID::FLOAT},
};

// Upper case as Unicode defines it, as far as it can matter here: ASCII letters, plus the two
// non-ASCII letters whose upper case is ASCII (dotless i and long s). Other bytes are kept; no
// name in the table holds them.
std::string UpperForLookup(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (name.substr(i, 2) == "\xC4\xB1") {
      out.push_back('I');
      // Skips the second byte of the two-byte letter just replaced.
      ++i;
    } else if (name.substr(i, 2) == "\xC5\xBF") {
      out.push_back('S');
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A null type prints as nothing, so an array without an element type is "ARRAY<>".
std::string NameOf(const DataTypePtr& type) { return type ? type->Name() : std::string(); }

}  // namespace

TypeID TypeCodeFromStr(std::string_view name) {
  const std::string upper = UpperForLookup(name);
  for (size_t code = 0; code < kNames.size(); ++code) {
    if (upper == kNames[code]) return static_cast<TypeID>(code);
  }
  for (const auto& [alias, code] : kAliases) {
    if (upper == alias) return code;
  }
  return TypeID::STRING;
}

std::string String(TypeID id) {
  const auto code = static_cast<int32_t>(id);
  // Tested as a signed number so that a code such as -1 is caught before it becomes an index.
  if (code < 0 || code >= static_cast<int32_t>(kNames.size())) return "TYPE_UNKNOWN";
  return std::string(kNames[code]);
}

Result<TypeID> TypeIDFromJson(const nlohmann::json& value) {
  if (!value.is_string()) return Fail("invalid syntax");
  return TypeCodeFromStr(value.get_ref<const std::string&>());
}

// The qualifier is needed because the member DataType::String, which takes no arguments, hides the
// free function here.
std::string PrimitiveType::Name() const { return datatype::String(TypeCode); }

std::string CharType::Name() const { return fmt::format("{}({})", datatype::String(ID()), Length); }

std::string VarcharType::Name() const {
  return fmt::format("{}({})", datatype::String(ID()), Length);
}

std::string DecimalType::Name() const {
  return fmt::format("{}({},{})", datatype::String(ID()), Precision, Scale);
}

std::string ArrayType::Name() const {
  return fmt::format("{}<{}>", datatype::String(ID()), NameOf(ElementType));
}

std::string MapType::Name() const {
  return fmt::format("{}<{},{}>", datatype::String(ID()), NameOf(KeyType), NameOf(ValueType));
}

std::string StructType::Name() const {
  std::string out = datatype::String(ID()) + "<";
  for (size_t i = 0; i < Fields.size(); ++i) {
    if (i > 0) out += ',';
    out += Fields[i].Name;
    out += ':';
    out += NameOf(Fields[i].Type);
  }
  out += '>';
  return out;
}

DataTypePtr StructType::FieldType(std::string_view name) const {
  // With duplicate names the earliest field wins.
  for (const Column& field : Fields) {
    if (field.Name == name) return field.Type;
  }
  return nullptr;
}

}  // namespace quelt::client::datatype
