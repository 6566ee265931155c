/*
 * Checks ReadJson's values, error texts and depth limit, and the names JsonKind gives. Error cases
 * compare the whole message, which proves both the reported position and that no input text leaks
 * into it. Depth cases share one limit of 3, so each shows which fault comes first in the text.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

namespace quelt {
namespace {

TEST(JsonReaderTest, ReadsAValue) {
  auto value = ReadJson(" {\"a\": [1, null]} \n");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["a"][0], 1);
}

// Lines and columns count from 1, and a line feed restarts the column. In {"sk": secret} seven
// characters precede the bad s, giving column 8. Input that merely stops, even inside a string,
// has no offending character and so gets the end-of-input text.
TEST(JsonReaderTest, ErrorsNamePositionsAndNeverRepeatTheInput) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{\"sk\": \"secret", "unexpected end of JSON input"},
      {"{\"sk\": secret}", "invalid JSON at line 1, column 8"},
      {"{\n \"a\": 1,\n \"sk\": \"x\" y}", "invalid JSON at line 3, column 12"},
      {"{} extra", "invalid JSON at line 1, column 4"},
      {"{\"a\": 1e999}", "JSON number out of range"},
  };
  for (const auto& c : cases) {
    auto value = ReadJson(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error().message(), c.message) << c.text;
  }
}

// Arrays and objects count alike towards the limit. "[[[[" fails on its fourth bracket before the
// missing end is noticed, whereas in "[[x[[[" the stray x comes before any bracket too deep.
TEST(JsonReaderTest, NestingPastTheGivenDepthFailsAtTheFirstFault) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    std::string text;
    const char* message;  // nullptr: reads
  } cases[] = {
      {"[[[1]]]", nullptr},
      {R"({"a":{"b":[1]},"c":[[2]]})", nullptr},
      {"[[[[1]]]]", "JSON nested deeper than 3 levels"},
      {R"({"a":{"b":[{}]}})", "JSON nested deeper than 3 levels"},
      {"[[[[", "JSON nested deeper than 3 levels"},
      {"[[x[[[", "invalid JSON at line 1, column 3"},
      {deep, "JSON nested deeper than 3 levels"},
  };
  for (const auto& c : cases) {
    auto value = ReadJson(c.text, 3);
    if (c.message == nullptr) {
      // error() is evaluated only when the expectation fails, so a successful result is never
      // asked for its error.
      EXPECT_TRUE(value.has_value()) << c.text << ": " << value.error().message();
    } else {
      ASSERT_FALSE(value.has_value()) << c.text;
      EXPECT_EQ(value.error().message(), c.message) << c.text;
    }
  }
  // Without a limit, depth is no fault: reading follows no recursion.
  EXPECT_TRUE(ReadJson(deep).has_value());
}

// Fractions and negative integers are distinct types inside the library but share one kind here,
// and a boolean reads "bool" rather than the library's own "boolean".
TEST(JsonReaderTest, Kinds) {
  EXPECT_EQ(JsonKind(nlohmann::json::parse("1.5")), "number");
  EXPECT_EQ(JsonKind(nlohmann::json::parse("-1")), "number");
  EXPECT_EQ(JsonKind(nlohmann::json::parse("true")), "bool");
  EXPECT_EQ(JsonKind(nlohmann::json::parse("[]")), "array");
  EXPECT_EQ(JsonKind(nlohmann::json::parse("{}")), "object");
  EXPECT_EQ(JsonKind(nlohmann::json::parse("null")), "null");
  EXPECT_EQ(JsonKind(nlohmann::json::parse("\"s\"")), "string");
}

}  // namespace
}  // namespace quelt
