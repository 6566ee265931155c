/*
 * Checks DataTypeParser and ParseInt64 through tables of type names and integer texts. Each type
 * name goes to a new parser, and the result is compared by code and printed name, or by the exact
 * error message. The integer tests cover the limits of the 64-bit range and the spellings that are
 * refused.
 */
#include "client/datatype/data_type_parser.h"

#include <gtest/gtest.h>

namespace quelt::client::datatype {
namespace {

// The printed name reveals defaults and parameters that the code alone would not, such as the
// length 10 of a bare "char". "(int)" is STRING because its first token is "(", and "my.type`x`"
// is one unknown identifier, since full stops and backquotes belong to identifiers.
TEST(DataTypeParserTest, ParsesNamesIntoKinds) {
  const struct {
    const char* text;
    int id;
    const char* name;
  } cases[] = {
      {"decimal", 4, "DECIMAL(10,0)"},
      {"decimal(38)", 4, "DECIMAL(38,0)"},
      {"DECIMAL( 12 , 4 )", 4, "DECIMAL(12,4)"},
      {"decimal(007,3)", 4, "DECIMAL(7,3)"},
      {"decimal(2,9) trailing junk", 4, "DECIMAL(2,9)"},
      {"char", 12, "CHAR(10)"},
      {"varchar", 13, "VARCHAR(10)"},
      {"varchar(255)", 13, "VARCHAR(255)"},
      {"char(x)", 12, "CHAR(0)"},
      {"char(1 0)", 12, "CHAR(10)"},
      {"char(-5)", 12, "CHAR(-5)"},
      {"char(99999999999999999999)", 12, "CHAR(0)"},
      {"integer", 10, "INT"},
      {"  long  ", 0, "BIGINT"},
      {"array<int>", 6, "ARRAY"},
      {"map<string,int>", 5, "MAP"},
      {"struct<a:int>", 17, "STRUCT"},
      {"", 3, "STRING"},
      {"interval", 3, "STRING"},
      {"(int)", 3, "STRING"},
      {"my.type`x`", 3, "STRING"},
  };
  for (const auto& c : cases) {
    auto type = NewDataTypeParser().ParseDataType(c.text);
    ASSERT_TRUE(type.has_value()) << c.text << ": " << type.error().message();
    EXPECT_EQ(static_cast<int>((*type)->ID()), c.id) << c.text;
    EXPECT_EQ((*type)->Name(), c.name) << c.text;
  }
}

// Decimal is stricter than char: "decimal(10 2)" fails because its digits are not joined, and an
// oversized precision is an error where an oversized char length gives 0. "char()" fails because
// the ")" is taken as the length and no closing one follows.
TEST(DataTypeParserTest, ReportsMalformedParameters) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"decimal(10,2", "Expect char is ')', but got others."},
      {"decimal(x,2)", "parse DecimalType error with invalid precision"},
      {"decimal(", "parse DecimalType error with invalid precision"},
      // A sign is a token of its own, so it never reaches the integer reader with its digits.
      {"decimal(+5,2)", "parse DecimalType error with invalid precision"},
      {"decimal(5,-2)", "parse DecimalType error with invalid scale"},
      {"decimal(99999999999999999999)", "parse DecimalType error with invalid precision"},
      {"decimal(10,)", "parse DecimalType error with invalid scale"},
      {"decimal(10,x)", "parse DecimalType error with invalid scale"},
      {"decimal(10 2)", "Expect char is ')', but got others."},
      {"decimal(10;2)", "Expect char is ')', but got others."},
      {"char(", "Expect char is ')', but got others."},
      {"char()", "Expect char is ')', but got others."},
      {"varchar(12", "Expect char is ')', but got others."},
      {"varchar(12,3)", "Expect char is ')', but got others."},
  };
  for (const auto& c : cases) {
    auto type = NewDataTypeParser().ParseDataType(c.text);
    ASSERT_FALSE(type.has_value()) << c.text;
    EXPECT_EQ(type.error().message(), c.message) << c.text;
  }
}

TEST(DataTypeParserTest, ParseInt64FollowsTheDecimalIntegerRules) {
  EXPECT_EQ(ParseInt64("0").value(), 0);
  EXPECT_EQ(ParseInt64("+42").value(), 42);
  EXPECT_EQ(ParseInt64("-0012").value(), -12);
  // The largest and smallest values are paired with their neighbours just outside the range, which
  // must fail.
  EXPECT_EQ(ParseInt64("9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(ParseInt64("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(ParseInt64("9223372036854775808").error().message(), "value out of range");
  EXPECT_EQ(ParseInt64("-9223372036854775809").error().message(), "value out of range");
  // White space is not trimmed, and only one sign is removed, so "--1" still has a "-" where a
  // digit is needed.
  for (const char* bad : {"", "+", "-", " 1", "1 ", "1.5", "0x10", "1_000", "--1"}) {
    ASSERT_FALSE(ParseInt64(bad).has_value()) << bad;
    EXPECT_EQ(ParseInt64(bad).error().message(), "invalid syntax") << bad;
  }
}

}  // namespace
}  // namespace quelt::client::datatype
