/*
 * Checks how answers become error records and how MapResponse chooses between a record and an
 * error. The first group builds ServiceResponseError values, by hand or from canned answers, and
 * compares fields and the exact JSON text. The second passes a small Record through MapResponse to
 * see which of its methods were called.
 */
#include "cloud-sdk/core/response.h"

#include <gtest/gtest.h>

namespace quelt::cloud_sdk::core {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(ServiceResponseErrorTest, PrintsCompactJsonInFieldOrderWithALineFeed) {
  // The percent sign would be mangled if the message were ever used as a format string; the angle
  // brackets and ampersand must come out unescaped, while the quotes must not.
  ServiceResponseError error{404, "", "QUELT.0001", "50% of a<b & c>d \"quoted\"", ""};
  EXPECT_EQ(error.Error(),
            "{\"status_code\":404,\"request_id\":\"\",\"error_code\":\"QUELT.0001\","
            "\"error_message\":\"50% of a<b & c>d \\\"quoted\\\"\","
            "\"encoded_authorization_message\":\"\"}\n");
  const Error wrapped = error.AsError();
  EXPECT_EQ(wrapped.message(), error.Error());
  // The record has to survive as the error's detail, so callers can read its fields without
  // parsing the text.
  ASSERT_NE(wrapped.As<ServiceResponseError>(), nullptr);
  EXPECT_EQ(wrapped.As<ServiceResponseError>()->ErrorCode, "QUELT.0001");
}

TEST(ServiceResponseErrorTest, FindsCodesAndMessagesInEveryShape) {
  struct Case {
    const char* name;
    std::string body;
    std::string code, message, encoded;
  };
  // Where both naming styles are present, error_code with error_msg wins. Half a pair, a pair with
  // an empty code, and a body that is not JSON yield no code, and the whole body becomes the
  // message.
  const Case cases[] = {
      {"error_code and error_msg",
       R"({"error_code":"E1","error_msg":"m1","code":"C","message":"M"})", "E1", "m1", ""},
      {"code and message", R"({"code":"C2","message":"m2"})", "C2", "m2", ""},
      {"nested", R"({"error":{"error_code":"E3","error_msg":"m3"},"x":1})", "E3", "m3", ""},
      {"deeper", R"({"a":{"b":{"code":"C4","message":"m4"}}})", "C4", "m4", ""},
      {"encoded message", R"({"encoded_authorization_message":"enc","code":"C5","message":"m5"})",
       "C5", "m5", "enc"},
      {"half a pair", R"({"error_code":"E6","message":"only"})", "",
       R"({"error_code":"E6","message":"only"})", ""},
      {"empty texts", R"({"code":"","message":"m"})", "", R"({"code":"","message":"m"})", ""},
      {"not JSON", "upstream <b>down</b> & out", "", "upstream <b>down</b> & out", ""},
      {"empty body", "", "", "", ""},
  };
  for (const Case& c : cases) {
    const DefaultHttpResponse response(404, Headers{}, c.body);
    const ServiceResponseError error = NewServiceResponseError(response);
    EXPECT_EQ(error.StatusCode, 404) << c.name;
    EXPECT_EQ(error.RequestId, "") << c.name;
    EXPECT_EQ(error.ErrorCode, c.code) << c.name;
    EXPECT_EQ(error.ErrorMessage, c.message) << c.name;
    EXPECT_EQ(error.EncodedAuthorizationMessage, c.encoded) << c.name;
  }
}

// Nesting deeper than a call stack could follow must not bring the process down.
TEST(ServiceResponseErrorTest, SearchesDeeplyNestedAnswers) {
  // With five characters to open each level and one to close it, the text grows to about 1.2 MB.
  constexpr int kDepth = 200000;
  std::string body;
  for (int i = 0; i < kDepth; ++i) body += "{\"a\":";
  // The sole code and message sit in the innermost object, so the search must pass through all the
  // levels to find them.
  body += R"({"code":"C","message":"deep"})";
  body.append(kDepth, '}');
  // The response is a temporary; the error can outlive it because it holds its own strings.
  const ServiceResponseError error = NewServiceResponseError(DefaultHttpResponse(500, {}, body));
  EXPECT_EQ(error.ErrorCode, "C");
  EXPECT_EQ(error.ErrorMessage, "deep");
}

TEST(ServiceResponseErrorTest, TakesTheRequestIdAndABrokenBodysError) {
  // The header name is in lower case to show that the lookup ignores case, and the partial body
  // "part" must give way to the read error.
  const DefaultHttpResponse response(503, Headers{{"x-request-id", "req-9"}}, "part",
                                     Error("connection reset"));
  const ServiceResponseError error = NewServiceResponseError(response);
  EXPECT_EQ(error.RequestId, "req-9");
  EXPECT_EQ(error.ErrorMessage, "connection reset");
  EXPECT_EQ(error.Error(),
            "{\"status_code\":503,\"request_id\":\"req-9\",\"error_code\":\"\","
            "\"error_message\":\"connection reset\",\"encoded_authorization_message\":\"\"}\n");
}

// Remembers what MapResponse did: decoded keeps the body it was given, even when decoding then
// fails, and HttpStatusCode shows whether the status was set.
struct Record : ResponseRecord {
  Result<void> DecodeJson(std::string_view body) override {
    decoded = std::string(body);
    // Calling front needs a non-empty body, which holds because MapResponse skips DecodeJson for
    // an empty one.
    if (body.front() != '{') return Fail("invalid JSON at line 1, column 1");
    return Ok();
  }
  void SetHttpStatusCode(int status) override { HttpStatusCode = status; }
  std::string decoded;
  // Zero is not a status used by these tests, so it marks that SetHttpStatusCode was not called.
  int HttpStatusCode = 0;
};

TEST(MapResponseTest, MapsStatusesBodiesAndReadErrors) {
  const DefaultHttpRequest request;
  {
    Record record;
    auto mapped = MapResponse(request, DefaultHttpResponse(200, {}, "{}"), nullptr, record);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(record.decoded, "{}");
    EXPECT_EQ(record.HttpStatusCode, 200);
  }
  {
    Record record;
    // A redirect is below 400 and so counts as success; its empty body skips decoding, yet the
    // status is still stored.
    ASSERT_TRUE(MapResponse(request, DefaultHttpResponse(302, {}, ""), nullptr, record));
    EXPECT_EQ(record.decoded, "");  // nothing decoded
    EXPECT_EQ(record.HttpStatusCode, 302);
  }
  {
    Record record;
    // The status is fine but the body does not decode, so the decoder's message arrives wrapped in
    // the error record together with the request id.
    auto mapped = MapResponse(request, DefaultHttpResponse(200, {{"X-Request-Id", "r1"}}, "oops"),
                              nullptr, record);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().message(),
              "{\"status_code\":200,\"request_id\":\"r1\",\"error_code\":\"\","
              "\"error_message\":\"invalid JSON at line 1, column 1\","
              "\"encoded_authorization_message\":\"\"}\n");
    EXPECT_EQ(record.HttpStatusCode, 0);
  }
  {
    Record record;
    auto mapped = MapResponse(
        request, DefaultHttpResponse(400, {}, R"({"code":"c","message":"m"})"), nullptr, record);
    ASSERT_FALSE(mapped);
    ASSERT_NE(mapped.error().As<ServiceResponseError>(), nullptr);
    EXPECT_EQ(mapped.error().As<ServiceResponseError>()->StatusCode, 400);
    // The handler's error ends the mapping before the body reaches the record.
    EXPECT_EQ(record.decoded, "");
  }
  {
    Record record;
    // A body cut short under status 200 gives the plain transport message, not the JSON form of an
    // error record.
    auto mapped = MapResponse(request, DefaultHttpResponse(200, {}, "{", Error("timed out")),
                              nullptr, record);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().message(), "timed out");
  }
}

}  // namespace
}  // namespace quelt::cloud_sdk::core
