/*
 * Checks the decoding of the metadata text and the choice of result objects with tables of inputs
 * and expected outcomes. No storage is involved: listings are built by hand from keys and sizes.
 */
#include "client/brumo/query_metadata.h"

#include <gtest/gtest.h>

namespace quelt::client::brumo {
namespace {

TEST(QueryMetadataTest, DecodesTheQueryIdOrFails) {
  // The last row nests 100000 arrays: the decoder must get through that depth and then refuse the
  // value for being an array, like the short "[1]".
  const struct {
    std::string text;
    std::string queryId;
    std::string error;  // a prefix; empty: decodes
  } cases[] = {
      {R"({"queryId":"q1","jobId":"j"})", "q1", ""},
      {R"({"QUERYID":"q2","other":[1]})", "q2", ""},
      {R"({"queryid":"x","queryId":"exact"})", "exact", ""},
      {R"({"queryId":null})", "", ""},
      {R"({"other":1})", "", ""},
      {"null", "", "json: cannot unmarshal null into QueryMetaData"},
      {"[1]", "", "json: cannot unmarshal array into QueryMetaData"},
      {R"({"queryId":5})", "", "json: cannot unmarshal number into QueryMetaData.queryId"},
      {"not json", "", "invalid JSON at line 1, column"},
      {"", "", "unexpected end of JSON input"},
      {std::string(100000, '[') + std::string(100000, ']'), "",
       "json: cannot unmarshal array into QueryMetaData"},
  };
  for (const auto& c : cases) {
    auto metadata = DecodeQueryMetaData(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(metadata) << c.text << ": " << metadata.error().message();
      EXPECT_EQ(metadata->QueryId, c.queryId) << c.text;
    } else {
      // Only the first 40 characters are printed, as one of the texts is 200000 long.
      ASSERT_FALSE(metadata) << c.text.substr(0, 40);
      EXPECT_TRUE(metadata.error().message().starts_with(c.error)) << metadata.error().message();
    }
  }
}

// The metadata object is never result data, whatever query identifier the listing is filtered
// by; a query identifier that is part of its name included.
TEST(QueryMetadataTest, TheMetadataObjectIsNeverChosen) {
  // Besides plain data objects there is one of size 0, a metadata object one level deeper, and a
  // key that merely begins like the metadata name.
  const std::vector<storage_sdk::brumo::Content> listed = {
      {.Key = "r/metadata.json", .Size = 40},      {.Key = "r/part-00000-data.csv", .Size = 2},
      {.Key = "r/part-00001-data.csv", .Size = 0}, {.Key = "r/sub/metadata.json", .Size = 3},
      {.Key = "r/metadata.json.csv", .Size = 2},   {.Key = "r/part-00000-other.csv", .Size = 2},
  };
  // With "metadata.json" as the identifier three keys contain it, but two of them are metadata
  // objects, so only r/metadata.json.csv is left.
  const struct {
    std::string queryId;
    std::vector<std::string> keys;
  } cases[] = {
      {"", {"r/part-00000-data.csv", "r/metadata.json.csv", "r/part-00000-other.csv"}},
      {"data", {"r/part-00000-data.csv", "r/metadata.json.csv"}},
      {"metadata.json", {"r/metadata.json.csv"}},
      {"other", {"r/part-00000-other.csv"}},
      {"q9", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    for (const auto& object : SelectQueryResultObjs(listed, c.queryId)) keys.push_back(object.Key);
    EXPECT_EQ(keys, c.keys) << c.queryId;
  }
  EXPECT_TRUE(IsMetadataObject("metadata.json"));
  EXPECT_TRUE(IsMetadataObject("a//metadata.json"));
  // The whole last segment must match, so a longer name that ends the same way does not count.
  EXPECT_FALSE(IsMetadataObject("a/xmetadata.json"));
  EXPECT_FALSE(IsMetadataObject("a/metadata.json/"));
}

}  // namespace
}  // namespace quelt::client::brumo
