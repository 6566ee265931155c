#include "common/json_reader.h"

#include <gtest/gtest.h>

namespace quelt {
namespace {

TEST(JsonReaderTest, ReadsAValue) {
  auto value = ReadJson(" {\"a\": [1, null]} \n");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["a"][0], 1);
}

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
