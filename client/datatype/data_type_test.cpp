/*
 * Checks the type codes, their names and the data type kinds built on them. Name lookup is tested
 * in both directions, including unknown names and codes outside the table. The kinds are then
 * compared by code and full printed name, and struct field lookup by the shared instance it
 * returns.
 */
#include "client/datatype/data_type.h"

#include <gtest/gtest.h>

namespace quelt::client::datatype {
namespace {

// Unknown names give 3, the code of STRING, and so does " int", because the lookup does not trim.
// The byte escapes spell a dotless i and a long s, whose upper case is ASCII, and an accented e,
// which matches nothing.
TEST(TypeIDTest, TypeCodeFromStrAcceptsNamesAndAliasesInAnyCase) {
  const struct {
    const char* name;
    int code;
  } cases[] = {
      {"BIGINT", 0},       {"Long", 0},
      {"double", 1},       {"Boolean", 2},
      {"string", 3},       {"decimal", 4},
      {"map", 5},          {"array", 6},
      {"void", 7},         {"null", 7},
      {"TinyInt", 8},      {"byte", 8},
      {"smallint", 9},     {"short", 9},
      {"int", 10},         {"integer", 10},
      {"float", 11},       {"REAL", 11},
      {"char", 12},        {"varchar", 13},
      {"date", 14},        {"timestamp", 15},
      {"binary", 16},      {"struct", 17},
      {"interval", 3},     {"", 3},
      {" int", 3},         {"\xC4\xB1nt", 10},
      {"\xC5\xBFhort", 9}, {"int\xC3\xA9", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(TypeCodeFromStr(c.name)), c.code) << c.name;
  }
}

TEST(TypeIDTest, StringNamesEveryCodeAndUnknownOnes) {
  const char* names[] = {"BIGINT", "DOUBLE",  "BOOLEAN", "STRING",    "DECIMAL", "MAP",
                         "ARRAY",  "VOID",    "TINYINT", "SMALLINT",  "INT",     "FLOAT",
                         "CHAR",   "VARCHAR", "DATE",    "TIMESTAMP", "BINARY",  "STRUCT"};
  // The list repeats the table on purpose, so reordering the names in the implementation fails
  // here.
  for (int code = 0; code < 18; ++code) {
    EXPECT_EQ(String(static_cast<TypeID>(code)), names[code]);
    EXPECT_EQ(TypeCodeFromStr(names[code]), static_cast<TypeID>(code));
  }
  // These are the nearest codes on either side of the valid range 0 to 17.
  EXPECT_EQ(String(static_cast<TypeID>(18)), "TYPE_UNKNOWN");
  EXPECT_EQ(String(static_cast<TypeID>(-1)), "TYPE_UNKNOWN");
}

TEST(TypeIDTest, FromJsonNeedsAString) {
  EXPECT_EQ(TypeIDFromJson(nlohmann::json("long")).value(), TypeID::BIGINT);
  EXPECT_EQ(TypeIDFromJson(nlohmann::json("whatever")).value(), TypeID::STRING);
  // Even the number 3, a valid type code, is refused, as only strings are read.
  for (const auto& bad : {nlohmann::json(3), nlohmann::json(nullptr), nlohmann::json::array()}) {
    ASSERT_FALSE(TypeIDFromJson(bad).has_value());
    EXPECT_EQ(TypeIDFromJson(bad).error().message(), "invalid syntax");
  }
}

TEST(DataTypeTest, KindsHaveTheirCodesAndNames) {
  const auto decimal = std::make_shared<const DecimalType>(10, 2);
  const auto map = std::make_shared<const MapType>(StringType, decimal);
  const StructType point({{"a", IntType, ""}, {"b", StringType, ""}});
  // The reference member keeps the temporaries in the rows alive as long as the array itself.
  const struct {
    const DataType& type;
    int id;
    const char* name;
  } cases[] = {
      {*BigIntType, 0, "BIGINT"},
      {*NullType, 7, "VOID"},
      {PrimitiveType(TypeID::ARRAY), 6, "ARRAY"},
      {PrimitiveType(static_cast<TypeID>(99)), 99, "TYPE_UNKNOWN"},
      {CharType(5), 12, "CHAR(5)"},
      {VarcharType(-1), 13, "VARCHAR(-1)"},
      {*decimal, 4, "DECIMAL(10,2)"},
      {ArrayType(map), 6, "ARRAY<MAP<STRING,DECIMAL(10,2)>>"},
      {point, 17, "STRUCT<a:INT,b:STRING>"},
      {StructType({}), 17, "STRUCT<>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.type.ID()), c.id) << c.name;
    EXPECT_EQ(c.type.Name(), c.name);
    EXPECT_EQ(c.type.String(), c.name);
  }
}

TEST(DataTypeTest, FieldTypeMatchesTheFirstFieldExactly) {
  const StructType type({{"a", IntType, ""}, {"B", StringType, ""}, {"a", DateType, ""}});
  // Compares pointers, not contents: the lookup must return the same shared instance that the
  // field holds. For "a" that is IntType, not the DateType of the later duplicate.
  EXPECT_EQ(type.FieldType("a"), IntType);
  EXPECT_EQ(type.FieldType("B"), StringType);
  EXPECT_EQ(type.FieldType("b"), nullptr);
  EXPECT_EQ(type.FieldType("A"), nullptr);
}

}  // namespace
}  // namespace quelt::client::datatype
