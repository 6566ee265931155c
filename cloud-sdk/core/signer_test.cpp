#include "cloud-sdk/core/signer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelt::cloud_sdk::core {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

const system_clock::time_point kLastSecondOfJanuary =
    system_clock::time_point(seconds(1706745599));  // 2024-01-31T23:59:59Z

DefaultHttpRequest SubmitRequest() {
  DefaultHttpRequest request;
  request.endpoint = "https://quelt.r1.example";
  request.method = "POST";
  request.path = "/v1.0/p1/jobs/submit-job";
  request.headerParams = {{"User-Agent", "zivirovidid-sdk-cpp/3.0"},
                          {"Content-Type", "application/json"},
                          {"X-Project-Id", "p1"}};
  request.body = nlohmann::ordered_json{
      {"sql", "select 1"},          {"engine_type", "spark"},
      {"current_catalog", "quelt"}, {"currentdb", "db1"},
      {"queue_name", "q1"},         {"conf", {"quelt.sql.sqlasync.enabled=true"}}};
  return request;
}

// The expected signatures were computed with the openssl command line over canonical requests
// written out by hand, e.g. for the first:
//   printf 'POST\n/v1.0/p1/jobs/submit-job/\n\nuser-agent:zivirovidid-sdk-cpp/3.0\n'\
//     'x-project-id:p1\nx-sdk-date:20240131T235959Z\n\nuser-agent;x-project-id;x-sdk-date\n'\
//     'e489b189...904c' | openssl dgst -sha256
//   printf 'SDK-HMAC-SHA256\n20240131T235959Z\n<that hash>' | openssl dgst -sha256 -hmac
//   'SKsecret/+='
TEST(SignerTest, SignsTheSubmitRequestLikeTheReferenceVector) {
  DefaultHttpRequest request = SubmitRequest();
  ASSERT_EQ(sha256Hex(*GetBodyToBytes(request)),
            "e489b189301a1ad5d52f28917065333ecc0eeedf3fa0ed08d5797df1f3b9904c");
  auto headers = Signer().Sign(request, "AKTEST", "SKsecret/+=", kLastSecondOfJanuary);
  ASSERT_TRUE(headers) << headers.error().message();
  EXPECT_EQ(headers->size(), 2u);
  EXPECT_EQ(headers->at("X-Sdk-Date"), "20240131T235959Z");
  EXPECT_EQ(headers->at("Authorization"),
            "SDK-HMAC-SHA256 Access=AKTEST, SignedHeaders=user-agent;x-project-id;x-sdk-date, "
            "Signature=320bab1ab0a0e3cad265990d06614d13d0e492398ebf40268d5d95fbc31616c3");
  EXPECT_EQ(request.headerParams.at("X-Sdk-Date"), "20240131T235959Z");
}

TEST(SignerTest, SignsABodilessGetWithTheEmptyHashAndWithoutContentType) {
  DefaultHttpRequest request = SubmitRequest();
  request.method = "GET";
  request.path = "/v1.0/p1/jobs/j-1/status";
  request.body = std::monostate();
  auto canonical = canonicalRequest(request, extractSignedHeaders(request.headerParams));
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical,
            "GET\n/v1.0/p1/jobs/j-1/status/\n\nuser-agent:zivirovidid-sdk-cpp/3.0\n"
            "x-project-id:p1\n\nuser-agent;x-project-id\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto headers = Signer().Sign(request, "AKTEST", "SKsecret/+=", kLastSecondOfJanuary);
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->at("Authorization"),
            "SDK-HMAC-SHA256 Access=AKTEST, SignedHeaders=user-agent;x-project-id;x-sdk-date, "
            "Signature=ed5d95f81ff9c3ff9f4937b09b1b3492d7d7d3444f46b9cb0eaa6c4e28bb1242");
}

// Escaped path pieces, sorted query values, the content-type prefix rule, "_" names left out,
// trimmed values, a date taken from the request.
TEST(SignerTest, CanonicalFormsOfPathQueryAndHeaders) {
  DefaultHttpRequest request;
  request.method = "GET";
  request.path = "/a b/c+d/";
  request.queryParams = {{"name", std::string("x y")}, {"b", std::vector<std::string>{"2", "1"}}};
  request.headerParams = {{"Content-Type-Extra", "z"},
                          {"X_Under", "u"},
                          {"X-Multi", "  spaced \t"},
                          {"X-Sdk-Date", "20240229T000000Z"}};
  auto headers = Signer().Sign(request, "a", "k", kLastSecondOfJanuary);
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->at("X-Sdk-Date"), "20240229T000000Z");
  EXPECT_EQ(headers->at("Authorization"),
            "SDK-HMAC-SHA256 Access=a, SignedHeaders=x-multi;x-sdk-date, "
            "Signature=6fbe6bef92a1bc26e5c14cdbc6ff4fb9966e10984a3478e88ffed045914c612d");
}

TEST(SignerTest, CanonicalUriEscapesEachPieceAndEndsInOneSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"/v1.0/p1/jobs/submit-job", "/v1.0/p1/jobs/submit-job/"},
      {"/v1.0/p1/", "/v1.0/p1/"},
      {"", "/"},
      {"/", "/"},
      {"/a b/c+d", "/a%20b/c%2Bd/"},
      {"/~x_y.z-/%/\xC3\xA9", "/~x_y.z-/%25/%C3%A9/"},
  };
  for (auto [path, expected] : cases) EXPECT_EQ(canonicalURI(path), expected) << path;
}

TEST(SignerTest, AMalformedDateOnTheRequestIsReplacedByTheClock) {
  DefaultHttpRequest request = SubmitRequest();
  request.headerParams["X-Sdk-Date"] = "2024-01-31T23:59:59Z";
  auto headers = Signer().Sign(request, "AKTEST", "SKsecret/+=", kLastSecondOfJanuary);
  ASSERT_TRUE(headers);
  EXPECT_EQ(request.headerParams.at("X-Sdk-Date"), "20240131T235959Z");
  EXPECT_THAT(headers->at("Authorization"), testing::EndsWith("31616c3"));
}

TEST(SignerTest, TheSameRequestInTheSameSecondSignsTheSame) {
  DefaultHttpRequest first = SubmitRequest(), second = SubmitRequest();
  auto a = Signer().Sign(first, "AKTEST", "sk", kLastSecondOfJanuary);
  auto b =
      Signer().Sign(second, "AKTEST", "sk", kLastSecondOfJanuary + std::chrono::milliseconds(900));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->at("Authorization"), b->at("Authorization"));
}

TEST(SignerTest, AnyOtherContentTypeIsSentUnsignedAndThatIsHashed) {
  DefaultHttpRequest request = SubmitRequest();
  request.headerParams["Content-Type"] = "text/plain";
  ASSERT_TRUE(Signer().Sign(request, "a", "k", kLastSecondOfJanuary));
  EXPECT_EQ(request.headerParams.at("X-Sdk-Content-Sha256"), "UNSIGNED-PAYLOAD");
  auto canonical = canonicalRequest(request, extractSignedHeaders(request.headerParams));
  EXPECT_THAT(*canonical, testing::EndsWith("x-sdk-content-sha256;x-sdk-date\nUNSIGNED-PAYLOAD"));
}

TEST(SignerTest, EmptyKeysFailWithoutSigning) {
  DefaultHttpRequest request = SubmitRequest();
  auto noAk = Signer().Sign(request, "", "", kLastSecondOfJanuary);
  ASSERT_FALSE(noAk);
  EXPECT_EQ(noAk.error().message(), "ak is required in credentials");
  auto noSk = Signer().Sign(request, "a", "", kLastSecondOfJanuary);
  ASSERT_FALSE(noSk);
  EXPECT_EQ(noSk.error().message(), "sk is required in credentials");
  EXPECT_FALSE(request.headerParams.contains("X-Sdk-Date"));
}

TEST(RequestTest, BodyBytesAndPlaceholders) {
  DefaultHttpRequest request;
  EXPECT_EQ(*GetBodyToBytes(request), "");
  request.body = std::string("raw text");
  EXPECT_EQ(*GetBodyToBytes(request), "raw text");
  request.body = nlohmann::ordered_json{{"sql", "a<b && c>d"}, {"n", 1}};
  EXPECT_EQ(*GetBodyToBytes(request), "{\"sql\":\"a<b && c>d\",\"n\":1}\n");

  request.path = "/v1.0/{project_id}/jobs/{job_id}/{job_id}";
  request.pathParams = {{"job_id", "j/1"}};
  request.autoFilledPathParams = {{"project_id", "p 1"}};
  EXPECT_EQ(fillParamsInPath(request).path, "/v1.0/p 1/jobs/j/1/j/1");
}

}  // namespace
}  // namespace quelt::cloud_sdk::core
