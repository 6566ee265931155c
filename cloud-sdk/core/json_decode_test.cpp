/*
 * Checks the member splitter and the typed readers against literal JSON. The splitter tests
 * compare keys, raw slices and exact error texts; the reader tests build a RawMember directly,
 * without objectMembers, and reuse one optional across calls.
 */
#include "cloud-sdk/core/json_decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelt::cloud_sdk::core {
namespace {

using ::testing::ElementsAre;
using ::testing::FieldsAre;

TEST(JsonDecodeTest, SplitsTopLevelMembersKeepingTheirRawText) {
  // Differs from the valid text below only in the bare word RAW.
  const std::string text =
      " {\n \"a\" : \"x}\\\"]\" ,\"st\\u0061tus\":RAW, \"n\":[1,{\"b\":\"]}\"}] ,\"e\":{} ,"
      "\"big\":123456789012345678901234567890,\"z\":null}\t";
  // RAW is not JSON: the whole text is checked first.
  EXPECT_FALSE(objectMembers(text, "R"));
  // Brackets and an escaped quote inside strings, uneven white space and a 30-digit number would
  // each expose a scanner that miscounts or a value that was re-encoded.
  const std::string valid =
      " {\n \"a\" : \"x}\\\"]\" ,\"st\\u0061tus\":true, \"n\":[1,{\"b\":\"]}\"}] ,\"e\":{} ,"
      "\"big\":123456789012345678901234567890,\"z\":null}\t";
  auto members = objectMembers(valid, "R");
  ASSERT_TRUE(members) << members.error().message();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& member : *members) got.emplace_back(member.key, std::string(member.raw));
  EXPECT_THAT(
      got, ElementsAre(FieldsAre("a", "\"x}\\\"]\""), FieldsAre("status", "true"),
                       FieldsAre("n", "[1,{\"b\":\"]}\"}]"), FieldsAre("e", "{}"),
                       FieldsAre("big", "123456789012345678901234567890"), FieldsAre("z", "null")));
}

TEST(JsonDecodeTest, DocumentKinds) {
  EXPECT_TRUE(objectMembers("null", "R").value().empty());
  EXPECT_TRUE(objectMembers("{}", "R").value().empty());
  EXPECT_EQ(objectMembers("[]", "R").error().message(), "cannot decode array into R");
  EXPECT_EQ(objectMembers("\"s\"", "R").error().message(), "cannot decode string into R");
  EXPECT_EQ(objectMembers("", "R").error().message(), "unexpected end of JSON input");
  // The comma is character 7, so the error points at the closing brace, character 8.
  EXPECT_EQ(objectMembers("{\"a\":1,}", "R").error().message(), "invalid JSON at line 1, column 8");
}

TEST(JsonDecodeTest, TypedReaders) {
  std::optional<int64_t> i64;
  EXPECT_TRUE(readInt64({"k", "-9223372036854775808"}, i64));
  EXPECT_EQ(i64, INT64_MIN);
  // One more than INT64_MAX.
  EXPECT_FALSE(readInt64({"k", "9223372036854775808"}, i64));
  EXPECT_FALSE(readInt64({"k", "1e3"}, i64));
  // Cleared first, since a null leaves an earlier value in place and the next check expects none.
  i64.reset();
  EXPECT_TRUE(readInt64({"k", "null"}, i64));
  EXPECT_FALSE(i64);

  std::optional<std::vector<std::string>> list;
  EXPECT_TRUE(readTextList({"k", R"(["a",null,"c"])"}, list));
  EXPECT_THAT(*list, ElementsAre("a", "", "c"));
  // The kind reported is that of the offending element, not of the list.
  EXPECT_EQ(readTextList({"k", "[1]"}, list).error().message(),
            "cannot decode member \"k\": want an array of strings, got number");

  std::optional<std::string> raw;
  EXPECT_TRUE(readRawArray({"rows", "[[1],null]"}, raw, true));
  EXPECT_FALSE(readRawArray({"rows", "[1]"}, raw, true));
  // Without the nested flag the value itself must still be an array.
  EXPECT_FALSE(readRawArray({"schema", "{}"}, raw));
}

}  // namespace
}  // namespace quelt::cloud_sdk::core
