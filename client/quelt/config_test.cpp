/*
 * Pins down the connection-string form from both ends: the exact text Url writes, what NewConfig
 * accepts or refuses, and how parseQueryString splits and decodes. The round-trip tests join the
 * two ends by reading back what Url wrote and comparing whole Config values, so a setting lost or
 * changed on the way shows up.
 */
#include "client/quelt/config.h"

#include <gtest/gtest.h>

namespace quelt::client::quelt {
namespace {

// Every setting is non-empty, which the round trip needs: Url would write a default for an empty
// catalog or engine, and the result would then differ.
Config Full() {
  return Config{.Region = "r1",
                .ProjectId = "p1",
                .Catalog = "c1",
                .Database = "d1",
                .QueueName = "q1",
                .AccessKey = "ak",
                .SecretKey = "sk",
                .EngineType = "kavrinEngine"};
}

TEST(ConfigTest, UrlWritesAllEightKeysInOrderWithDefaultsForCatalogAndEngine) {
  EXPECT_EQ(Full().Url(),
            "region=r1&project=p1&catalog=c1&database=d1&queue=q1&access=ak&secret=sk&"
            "engine=kavrinEngine");
  EXPECT_EQ(Config{}.Url(),
            "region=&project=&catalog=quelt&database=&queue=&access=&secret=&engine=spark");
}

TEST(ConfigTest, DefaultIfEmpty) {
  const Config config;
  EXPECT_EQ(config.DefaultIfEmpty("", "d"), "d");
  // A single space is not empty, so it is kept; nothing is trimmed.
  EXPECT_EQ(config.DefaultIfEmpty(" ", "d"), " ");
  EXPECT_EQ(config.DefaultIfEmpty("x", "d"), "x");
}

TEST(ConfigTest, NewConfigFailsAtTheFirstMissingRequiredKey) {
  // The second case shows that the reader's own key order counts, not the order in the text.
  // "Region" does not match "region", and the last case's bare "region" has no "=", so it is no
  // pair at all.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "please define region param in datasource"},
      {"database=d&queue=q", "please define region param in datasource"},
      {"Region=r&project=p", "please define region param in datasource"},
      {"region=r", "please define project param in datasource"},
      {"region=r&project=p&catalog=c&engine=e", "please define database param in datasource"},
      {"region=r&project=p&database=d", "please define queue param in datasource"},
      {"region=r&project=p&database=d&queue=q", "please define access param in datasource"},
      {"region=r&project=p&database=d&queue=q&access=a",
       "please define secret param in datasource"},
      {"region&project=p&database=d&queue=q&access=a&secret=s",
       "please define region param in datasource"},
  };
  for (const auto& c : cases) {
    auto config = NewConfig(c.text);
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_EQ(config.error().message(), c.message) << c.text;
  }
}

TEST(ConfigTest, NewConfigReadsPiecesAsTheyAre) {
  // Stray "&"s make empty pieces that are skipped, as is "junk". The empty "database=" still
  // satisfies a required key.
  auto config = NewConfig("&&region=a=b&project=p&&database=&queue=q&junk&access=a&secret=s&");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->Region, "a=b");
  EXPECT_EQ(config->Database, "");
  EXPECT_EQ(config->Catalog, "quelt");
  EXPECT_EQ(config->EngineType, "spark");

  // The second region replaces the first, and the present but empty catalog and engine do not get
  // their defaults.
  config = NewConfig(
      "region=a&region=b&project=p&database=d&queue=q&access=a&secret=s&catalog=&engine=");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->Region, "b");
  EXPECT_EQ(config->Catalog, "");
  EXPECT_EQ(config->EngineType, "");
}

TEST(ConfigTest, RoundTripsWhatUrlWrote) {
  Config config = Full();
  // Written as "a%3Db%3D%3D", so no raw "=" from the value is left in the string.
  config.SecretKey = "a=b==";
  config.Region = " ";
  EXPECT_EQ(NewConfig(config.Url()), config);
}

// Keys and other settings may hold the bytes that structure the string; each comes back exactly
// and no value can set another.
TEST(ConfigTest, ValuesWithStructureBytesRoundTripExactly) {
  // Unescaped, the queue name "q&secret=stolen" would end at the "&" and begin a second secret
  // piece. Values that already look like escapes, such as "s%26 k" or "=%3D%3d&", must not be
  // decoded once too often.
  const Config cases[] = {
      {.Region = "r1",
       .ProjectId = "p1",
       .Catalog = "c1",
       .Database = "d1",
       .QueueName = "q1",
       .AccessKey = "a&b=c",
       .SecretKey = "s%26 k",
       .EngineType = "spark"},
      {.Region = "r&g=%",
       .ProjectId = "%%25&&==",
       .Catalog = " c a t ",
       .Database = "db&engine=other",
       .QueueName = "q&secret=stolen",
       .AccessKey = "%2",
       .SecretKey = "=%3D%3d&",
       .EngineType = "kavrin%Engine"},
  };
  for (const Config& config : cases) {
    const std::string url = config.Url();
    EXPECT_EQ(NewConfig(url), config) << url;
  }
  // The "%" of "s%26 k" becomes "%25" and the "26" after it stays, giving "s%2526 k"; the space is
  // not escaped.
  EXPECT_EQ(cases[0].Url(),
            "region=r1&project=p1&catalog=c1&database=d1&queue=q1&access=a%26b%3Dc&"
            "secret=s%2526 k&engine=spark");
}

TEST(ConfigTest, ValuesDecodeOnlyCompleteEscapes) {
  // In "%%41" the first "%" is followed by "%4", which is not two hexadecimal digits, so it stays
  // and the next three characters become "A". The last case gives its length because a plain C
  // string would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"%41%3d%3D", "A=="}, {"%", "%"},     {"%4", "%4"},     {"%zz", "%zz"},
      {"100%", "100%"},     {"%%41", "%A"}, {"%2541", "%41"}, {"%00x", std::string("\0x", 2)},
  };
  for (const auto& [value, decoded] : cases) {
    EXPECT_EQ(parseQueryString("secret=" + value)["secret"], decoded) << value;
  }
}

TEST(ConfigTest, ParseQueryStringIsCaseSensitiveAndKeepsUnknownKeys) {
  auto values = parseQueryString("Region=x&region=y&other=z&=empty&novalue");
  // Four of the five pieces count, as "novalue" has no "=". The size is checked before the lookups
  // below because operator[] would add a missing key.
  EXPECT_EQ(values.size(), 4u);
  EXPECT_EQ(values["Region"], "x");
  EXPECT_EQ(values["region"], "y");
  EXPECT_EQ(values["other"], "z");
  EXPECT_EQ(values[""], "empty");
}

}  // namespace
}  // namespace quelt::client::quelt
