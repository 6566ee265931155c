/*
 * Feeds JSON texts to the settings loaders and compares the loaded values and the exact error
 * texts. WithJson packs a text, and secrets if given, into a settings value, which LoadQueltConfig
 * or LoadRowLimit then reads. Tests with many inputs walk a table of rows and print the row's JSON
 * on a failure, so a new case usually needs just a new row. Messages are compared whole, so
 * rewording one in a loader means changing it here as well.
 */
#include "pkg/quelt/settings.h"

#include <gtest/gtest.h>

namespace quelt::pkg::quelt {
namespace {

using platform::plugin::DataSourceInstanceSettings;

// The length matters: in the row with two commas the secret fills columns 9 to 24, the closing
// quote is column 25, the blank 26 and the commas 27 and 28. Column 28 is the one the expected
// message names, so a longer or shorter secret moves it.
constexpr const char* kSecret = "s3cr3t-key-value";

// Without a second argument there are no secure values, so both keys can come only from the plain
// JSON.
DataSourceInstanceSettings WithJson(std::string json,
                                    std::map<std::string, std::string> secure = {}) {
  DataSourceInstanceSettings settings;
  settings.JSONData = std::move(json);
  settings.DecryptedSecureJSONData = std::move(secure);
  return settings;
}

// A region of one blank loads, since only the empty text counts as missing, and the number under
// "extra" is ignored. Comparing the whole Config pins both defaults along with the given fields.
TEST(LoadQueltConfigTest, LoadsEveryFieldAndDefaultsCatalogAndEngine) {
  auto config = LoadQueltConfig(WithJson(
      R"({"region":" ","projectId":"p","database":"d","queue":"q","ak":"a","sk":"s","extra":1})"));
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(*config, (client::quelt::Config{.Region = " ",
                                            .ProjectId = "p",
                                            .Catalog = "quelt",
                                            .Database = "d",
                                            .QueueName = "q",
                                            .AccessKey = "a",
                                            .SecretKey = "s",
                                            .EngineType = "spark"}));

  // Given values replace the defaults as they are written, capitals included.
  config = LoadQueltConfig(
      WithJson(R"({"region":"r","projectId":"p","catalog":"C","database":"d","queue":"q","ak":"a",)"
               R"("sk":"s","engine":"kavrinEngine"})"));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->Catalog, "C");
  EXPECT_EQ(config->EngineType, "kavrinEngine");
}

// The secure value wins for "ak" just as for "sk", but only when it is not empty: a secure "sk" of
// "" beside a plain one leaves the plain one in use. Each key is decided by itself, so one may be
// secure while the other is plain.
TEST(LoadQueltConfigTest, SecureKeysWinWhenPresentAndNonEmpty) {
  // The closing brace is left off so that each row can add its own keys and then close the object.
  const std::string plain = R"({"region":"r","projectId":"p","database":"d","queue":"q")";
  struct Case {
    std::string json;
    std::map<std::string, std::string> secure;
    std::string ak, sk;
  };
  const Case cases[] = {
      {plain + R"(,"ak":"a","sk":"plain"})", {{"sk", "secure"}}, "a", "secure"},
      {plain + R"(,"ak":"a"})", {{"sk", "secure"}}, "a", "secure"},
      {plain + R"(,"ak":"a","sk":"plain"})", {{"sk", ""}}, "a", "plain"},
      {plain + R"(,"ak":"a","sk":"plain"})", {}, "a", "plain"},
      {plain + R"(,"ak":"plain","sk":"s"})", {{"ak", "secure"}}, "secure", "s"},
      {plain + "}", {{"ak", "secure-a"}, {"sk", "secure-s"}}, "secure-a", "secure-s"},
      {plain + R"(,"ak":"plain","sk":"s"})", {{"ak", ""}}, "plain", "s"},
  };
  for (const auto& c : cases) {
    auto config = LoadQueltConfig(WithJson(c.json, c.secure));
    ASSERT_TRUE(config.has_value()) << c.json;
    EXPECT_EQ(config->AccessKey, c.ak) << c.json;
    EXPECT_EQ(config->SecretKey, c.sk) << c.json;
  }
}

// The order is region, projectId, database, queueName, accessKey, secretKey. With region and
// projectId set but database, "ak" and "sk" missing, the error is about database. Messages say
// queueName, accessKey and secretKey where the JSON keys are "queue", "ak" and "sk". Keys match by
// exact case, so "Region" leaves the region empty.
TEST(LoadQueltConfigTest, FailsAtTheFirstEmptyFieldInOrder) {
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({})", "region param should config in datasource"},
      {R"({"region":null,"projectId":"p","queue":"q"})",
       "region param should config in datasource"},
      {R"({"region":"","projectId":"p"})", "region param should config in datasource"},
      {R"({"region":"r"})", "projectId param should config in datasource"},
      {R"({"region":"r","projectId":"p","queue":"q"})",
       "database param should config in datasource"},
      {R"({"region":"r","projectId":"p","database":"d","ak":"a","sk":"s"})",
       "queueName param should config in datasource"},
      {R"({"region":"r","projectId":"p","database":"d","queue":"q","sk":"s"})",
       "accessKey param should config in datasource"},
      {R"({"region":"r","projectId":"p","database":"d","queue":"q","ak":"a","sk":null})",
       "secretKey param should config in datasource"},
      {R"({"Region":"r"})", "region param should config in datasource"},
  };
  for (const auto& c : cases) {
    auto config = LoadQueltConfig(WithJson(c.json));
    ASSERT_FALSE(config.has_value()) << c.json;
    EXPECT_EQ(config.error().message(), c.message) << c.json;
  }
}

// The reader's own text comes first and the fixed ending after it. A listed key of the wrong type
// fails here, before the check for empty fields: {"region": 5} is reported as a number, not as a
// missing region.
TEST(LoadQueltConfigTest, TextThatIsNotAnObjectOfStringsFailsWithTheReadersText) {
  const struct {
    std::string json;
    const char* message;
  } cases[] = {
      {"", "unexpected end of JSON input: config json string parser error"},
      {R"({"region": 5})",
       "json: cannot read number into settings field \"region\" of type string: "
       "config json string parser error"},
      {R"({"sk": ["x"]})",
       "json: cannot read array into settings field \"sk\" of type string: "
       "config json string parser error"},
      {"[]", "json: cannot read array into the settings object: config json string parser error"},
      {"null", "json: cannot read null into the settings object: config json string parser error"},
      {std::string(R"({"sk": ")") + kSecret + R"(" ,, })",
       "invalid JSON at line 1, column 28: config json string parser error"},
      {std::string(R"({"sk": ")") + kSecret,
       "unexpected end of JSON input: config json string parser error"},
  };
  for (const auto& c : cases) {
    auto config = LoadQueltConfig(WithJson(c.json));
    ASSERT_FALSE(config.has_value()) << c.json;
    EXPECT_EQ(config.error().message(), c.message) << c.json;
    // The error text may be shown or logged, so it gives a position or a type and must not quote
    // the input, which can hold the secret key.
    EXPECT_EQ(config.error().message().find(kSecret), std::string::npos);
  }
}

// Types are checked for the listed keys only, so a number, an object or an array under another key
// does not stop the load.
TEST(LoadQueltConfigTest, UnlistedKeysMayHoldAnyJson) {
  auto config = LoadQueltConfig(
      WithJson(R"({"region":"r","projectId":"p","database":"d","queue":"q","ak":"a","sk":"s",)"
               R"("timeout":30,"tls":{"skip":false},"hosts":[1,2]})"));
  EXPECT_TRUE(config.has_value());
}

// The form of the number counts, not just its value: 1e3 is a thousand but fails for its exponent,
// and "100" fails as a text. 9223372036854775807 is the largest int64_t and loads, while one more
// fails instead of wrapping round.
TEST(LoadRowLimitTest, AWholeNumberFromZeroUpOrTheDefault) {
  const std::string good = R"({"region":"r","projectId":"p","database":"d","queue":"q",)"
                           R"("ak":"a","sk":"s")";
  const char* kBad = "rowLimit param should be a non-negative integer (0 means no limit)";
  const struct {
    std::string json;
    std::optional<int64_t> limit;  // nullopt: fails with kBad
  } cases[] = {
      {good + "}", 1000000},
      {good + R"(,"rowLimit":null})", 1000000},
      {good + R"(,"rowLimit":0})", 0},
      {good + R"(,"rowLimit":25})", 25},
      {good + R"(,"rowLimit":9223372036854775807})", 9223372036854775807},
      {good + R"(,"rowLimit":9223372036854775808})", std::nullopt},
      {good + R"(,"rowLimit":-1})", std::nullopt},
      {good + R"(,"rowLimit":1.5})", std::nullopt},
      {good + R"(,"rowLimit":1e3})", std::nullopt},
      {good + R"(,"rowLimit":"100"})", std::nullopt},
      {good + R"(,"rowLimit":true})", std::nullopt},
      {good + R"(,"rowLimit":[1]})", std::nullopt},
      // Only the row limit: the eight keys are LoadQueltConfig's.
      {R"({"rowLimit":7})", 7},
  };
  for (const auto& c : cases) {
    auto limit = LoadRowLimit(WithJson(c.json));
    // This asks whether a limit is expected, not whether it is nonzero, so the row that expects 0
    // takes the success branch.
    if (c.limit) {
      ASSERT_TRUE(limit.has_value()) << c.json << ": " << limit.error().message();
      EXPECT_EQ(*limit, *c.limit) << c.json;
    } else {
      ASSERT_FALSE(limit.has_value()) << c.json;
      EXPECT_EQ(limit.error().message(), kBad) << c.json;
    }
  }
  // A row limit of any kind leaves the eight keys' rules alone.
  EXPECT_TRUE(LoadQueltConfig(WithJson(good + R"(,"rowLimit":"x"})")).has_value());
  // Text of the wrong shape gets the reader's message rather than the one about the row limit.
  EXPECT_EQ(LoadRowLimit(WithJson("[]")).error().message(),
            "json: cannot read array into the settings object: config json string parser error");
}

}  // namespace
}  // namespace quelt::pkg::quelt
