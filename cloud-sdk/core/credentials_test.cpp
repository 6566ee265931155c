/*
 * Checks how credentials are built and sign a request, how an empty project is looked up while a
 * client is built, and how endpoints come from the environment or a region. The lookup tests run a
 * FakeService in the process, point the identity endpoint variable at it and build a client with a
 * region, because only then does the builder call ProcessAuthParams. Projects found this way are
 * cached for the whole process, so the fixture clears the cache before each test. Environment
 * changes go through ScopedEnv, which must still be in scope when a CredentialsBuilder is
 * constructed, as that is when the endpoint is read.
 */
#include "cloud-sdk/core/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/scoped_env.h"

#include <cstdlib>

#include "cloud-sdk/core/endpoints.h"
#include "cloud-sdk/core/hc_http_client.h"
#include "testing/fake_cloud/fake_service.h"
#include "testing/fake_cloud/signature_verifier.h"

namespace quelt::cloud_sdk::core {
namespace {

using testing::FakeService;
using testing::Reply;

using ::quelt::testing::ScopedEnv;

TEST(CredentialsBuilderTest, RecordsEveryEmptyKey) {
  struct Case {
    const char* ak;
    const char* sk;
    const char* error;  // null: builds
  };
  // Both problems land in one error, ak before sk, and each keeps its trailing "; ", so even a
  // single complaint ends with that separator.
  const Case cases[] = {
      {"a", "s", nullptr},
      {"", "s",
       R"({"ErrorMessage": "build credentials failed: input ak cannot be an empty string; "})"},
      {"a", "",
       R"({"ErrorMessage": "build credentials failed: input sk cannot be an empty string; "})"},
      {"", "",
       R"({"ErrorMessage": "build credentials failed: input ak cannot be an empty string; input sk cannot be an empty string; "})"},
  };
  for (const Case& c : cases) {
    auto built = NewCredentialsBuilder().WithAk(c.ak).WithSk(c.sk).WithProjectId("p").SafeBuild();
    if (!c.error) {
      ASSERT_TRUE(built);
      EXPECT_EQ((*built)->AK, "a");
      EXPECT_EQ((*built)->ProjectId, "p");
      EXPECT_EQ((*built)->TypeName(), "basic.Credentials");
      continue;
    }
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), c.error);
    // A matching text is not enough: the error must also carry the typed value, so that callers
    // can tell a credentials problem from other failures.
    ASSERT_NE(built.error().As<CredentialsTypeError>(), nullptr);
  }
  // A later non-empty key clears the earlier complaint.
  EXPECT_TRUE(NewCredentialsBuilder().WithAk("").WithAk("a").WithSk("s").SafeBuild());
}

TEST(CredentialsTest, IamEndpointComesFromTheEnvironment) {
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, std::string(kDefaultIamEndpoint)},
      {"", std::string(kDefaultIamEndpoint)},
      {"https://iam.private", "https://iam.private"},
      {"iam.private:8443", "https://iam.private:8443"},
      {"http://iam.private", "https://http://iam.private"},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("ZIVIROVIDID_SDK_IAM_ENDPOINT", value);
    EXPECT_EQ(GetIamEndpoint(), expected);
    EXPECT_EQ(NewCredentialsBuilder().WithAk("a").WithSk("s").SafeBuild().value()->IamEndpoint,
              expected);
  }
}

TEST(CredentialsTest, ProcessAuthRequestAddsTheProjectFillsThePathAndSigns) {
  auto credentials =
      NewCredentialsBuilder().WithAk("a").WithSk("s").WithProjectId("p9").SafeBuild();
  ASSERT_TRUE(credentials);
  (*credentials)->Now = [] {
    // The epoch as signing time makes the date header predictable: second 0 gives
    // 19700101T000000Z.
    return std::chrono::system_clock::time_point(std::chrono::seconds(0));
  };
  const DefaultHttpClient client(HttpConfig{});
  DefaultHttpRequest request;
  request.method = "GET";
  request.path = "/v1.0/{project_id}/jobs/{job_id}/status";
  // Only job_id is supplied here. The project_id placeholder has to be filled from the
  // credential's own ProjectId, which turns the path into /v1.0/p9/jobs/j1/status.
  request.pathParams = {{"job_id", "j1"}};
  request.signingAlgorithm = "HmacSHA256";
  auto processed = (*credentials)->ProcessAuthRequest(client, request);
  ASSERT_TRUE(processed);
  EXPECT_EQ(processed->path, "/v1.0/p9/jobs/j1/status");
  EXPECT_EQ(processed->headerParams.at("X-Project-Id"), "p9");
  EXPECT_EQ(processed->headerParams.at("X-Sdk-Date"), "19700101T000000Z");
  // The project header appears among the signed headers, so it has to be added before signing. The
  // check stops ahead of the signature value, which the lookup test verifies instead.
  EXPECT_THAT(
      processed->headerParams.at("Authorization"),
      ::testing::StartsWith("SDK-HMAC-SHA256 Access=a, SignedHeaders=x-project-id;x-sdk-date, "));
  // No security token was set on this credential, so its header must be left out.
  EXPECT_FALSE(processed->headerParams.contains("X-Security-Token"));

  for (const char* name : {"HmacSM3", "EcdsaP256SHA256", "SM2SM3", "", "hmacsha256"}) {
    // The earlier call worked on a copy, so `request` still has its placeholders and no
    // Authorization header, and only the algorithm differs. Names are matched exactly: the
    // lower-case spelling and the empty name are refused too.
    request.signingAlgorithm = name;
    auto refused = (*credentials)->ProcessAuthRequest(client, request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), std::string("unsupported signing algorithm: ") + name);
  }
}

// The project lookup against an identity service in the test process.
class ProjectLookupTest : public ::testing::Test {
 protected:
  // Without this, a project found by an earlier test for the same key and region would be used and
  // the expected request would not be sent.
  void SetUp() override { resetProjectCacheForTest(); }

  // Builds a client whose credentials have no project, which forces the lookup. The variable may
  // be restored on return because the credentials already hold the endpoint by then.
  Result<std::shared_ptr<HcHttpClient>> Build(const FakeService& iam, const std::string& ak,
                                              const std::string& region) {
    ScopedEnv env("ZIVIROVIDID_SDK_IAM_ENDPOINT", iam.Endpoint().c_str());
    auto credentials = NewCredentialsBuilder().WithAk(ak).WithSk("iam-secret").SafeBuild();
    // The client build stores the project in this same shared object, so the tests can read
    // ProjectId from it afterwards.
    credentials_ = *credentials;
    HttpConfig config;
    // The lookup goes through the client's own HTTP configuration, so the fake service's CA file
    // has to be set here.
    config.CaFile = FakeService::CaFile();
    // The region's endpoint is not contacted during the build; the identity service receives the
    // only request.
    return NewHcHttpClientBuilder()
        .WithRegion({region, {"https://quelt.example"}})
        .WithCredential(credentials_)
        .WithHttpConfig(config)
        .SafeBuild();
  }

  std::shared_ptr<Credentials> credentials_;
};

TEST_F(ProjectLookupTest, OneProjectIsTakenAndCachedForTheKeyAndRegion) {
  FakeService iam([](const auto&) {
    return Reply{200,
                 R"({"projects":[{"id":"proj-1","name":"r 1","domain_id":"d"}],"links":{}})",
                 "application/json",
                 {{"X-IAM-Trace-Id", "t-1"}}};
  });
  ASSERT_TRUE(Build(iam, "ak-one", "r 1"));
  EXPECT_EQ(credentials_->ProjectId, "proj-1");
  const auto requests = iam.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The region id is percent-encoded as a query value: the space in "r 1" becomes %20, not a plus
  // sign.
  EXPECT_EQ(requests[0].target, "/v3/projects?name=r%201");
  // The project is still unknown during its own lookup, so no project header can be sent, and
  // x-sdk-date is the only signed header.
  EXPECT_FALSE(requests[0].HasHeader("X-Project-Id"));
  EXPECT_FALSE(requests[0].HasHeader("Content-Type"));
  EXPECT_THAT(requests[0].Header("Authorization"),
              ::testing::HasSubstr("SignedHeaders=x-sdk-date, Signature="));
  EXPECT_EQ(testing::VerifySignature(requests[0], "ak-one", "iam-secret"), "");

  // Build makes new credentials with an empty ProjectId, so the id seen below must have been
  // filled in again, while the request count stays at 1.
  ASSERT_TRUE(Build(iam, "ak-one", "r 1"));
  EXPECT_EQ(credentials_->ProjectId, "proj-1");
  EXPECT_EQ(iam.Requests().size(), 1u);  // from the cache
  ASSERT_TRUE(Build(iam, "ak-one", "r2"));
  EXPECT_EQ(iam.Requests().size(), 2u);  // another region is another key
}

TEST_F(ProjectLookupTest, FailuresNameTheRegionAndTheTrace) {
  const std::string manual =
      "basic.NewCredentialsBuilder().WithAk(ak).WithSk(sk).WithProjectId(projectId).SafeBuild()";
  struct Case {
    Reply reply;
    std::string message;
  };
  // An empty project list and a missing one give the same text. Several projects are not resolved
  // by picking one: their ids are joined as [a,b] and the build fails. For a refused call or an
  // undecodable answer, the underlying error follows the trace id.
  const Case cases[] = {
      {Reply{200, R"({"projects":[]})", "application/json", {{"X-IAM-Trace-Id", "t-2"}}},
       "failed to get project id of region 'r1' automatically, X-IAM-Trace-Id=t-2, confirm that "
       "the project exists in your account, or set project id manually: " +
           manual},
      {Reply{200, R"({})", "application/json", {}},
       "failed to get project id of region 'r1' automatically, X-IAM-Trace-Id=, confirm that "
       "the project exists in your account, or set project id manually: " +
           manual},
      {Reply{200,
             R"({"projects":[{"id":"a"},{"id":"b"}]})",
             "application/json",
             {{"X-IAM-Trace-Id", "t-3"}}},
       "multiple project ids found: [a,b], X-IAM-Trace-Id=t-3, please select one when "
       "initializing the credentials: " +
           manual},
      {Reply{401,
             R"({"error_code":"IAM.0001","error_msg":"bad token"})",
             "application/json",
             {{"X-IAM-Trace-Id", "t-4"}}},
       "failed to get project id of region 'r1' automatically, X-IAM-Trace-Id=, "
       "{\"status_code\":401,\"request_id\":\"\",\"error_code\":\"IAM.0001\","
       "\"error_message\":\"bad token\",\"encoded_authorization_message\":\"\"}\n"},
      {Reply{200, R"({"projects":[{"id":7}]})", "application/json", {}},
       "failed to get project id of region 'r1' automatically, X-IAM-Trace-Id=, cannot decode "
       "member \"id\": want a string, got number"},
  };
  for (const Case& c : cases) {
    // Every case asks for the same key and region, so a remembered result of one case could answer
    // the next one without a request.
    resetProjectCacheForTest();
    FakeService iam([reply = c.reply](const auto&) { return reply; });
    auto built = Build(iam, "ak-fail", "r1");
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), c.message);
  }
}

TEST_F(ProjectLookupTest, ALookupThatCannotBeSignedIsNotSent) {
  // The service would answer with a valid project, so the build can fail only because of the
  // signing.
  FakeService iam([](const auto&) { return Reply{200, R"({"projects":[{"id":"p"}]})"}; });
  ScopedEnv env("ZIVIROVIDID_SDK_IAM_ENDPOINT", iam.Endpoint().c_str());
  auto credentials = NewCredentialsBuilder().WithAk("ak-sm3").WithSk("iam-secret").SafeBuild();
  HttpConfig config;
  // The algorithm set for the client also applies to the lookup, since both use the same HTTP
  // client configuration.
  config.SigningAlgorithm = "HmacSM3";
  auto built = NewHcHttpClientBuilder()
                   .WithRegion({"r1", {"https://quelt.example"}})
                   .WithCredential(*credentials)
                   .WithHttpConfig(config)
                   .SafeBuild();
  ASSERT_FALSE(built);
  // With no exchange there is no trace id to report, so the cause follows a colon directly.
  EXPECT_EQ(built.error().message(),
            "failed to get project id of region 'r1' automatically: unsupported signing "
            "algorithm: HmacSM3");
  EXPECT_TRUE(iam.Requests().empty());
}

TEST_F(ProjectLookupTest, AnUnreachableServiceFailsTheBuild) {
  int port;
  {
    // Starting a service and destroying it at the end of the block yields a port on which nothing
    // should be listening any more.
    FakeService closed([](const auto&) { return Reply{}; });
    port = closed.Port();
  }
  ScopedEnv env("ZIVIROVIDID_SDK_IAM_ENDPOINT", ("localhost:" + std::to_string(port)).c_str());
  auto credentials = NewCredentialsBuilder().WithAk("ak-x").WithSk("iam-secret").SafeBuild();
  auto built = NewHcHttpClientBuilder()
                   .WithRegion({"r1", {"https://quelt.example"}})
                   .WithCredential(*credentials)
                   .SafeBuild();
  ASSERT_FALSE(built);
  // The port differs from run to run, so the comparison ends just before it.
  EXPECT_THAT(built.error().message(),
              ::testing::StartsWith("failed to get project id of region 'r1' automatically, "
                                    "X-IAM-Trace-Id=, GET https://localhost:"));
  EXPECT_THAT(built.error().message(), ::testing::Not(::testing::HasSubstr("iam-secret")));
}

TEST(EndpointsTest, SqlEndpointFromRegionOrOverride) {
  {
    ScopedEnv env("QUELT_SQL_ENDPOINT", nullptr);
    EXPECT_EQ(QueltSqlEndpoint("eu-west-1").value(), "https://quelt.eu-west-1.ormelocloud.com");
    // These characters could end the host or introduce a port, user info, query or fragment. With
    // "evil.com/x", the text after the slash, including the cloud's domain, would become part of
    // the path and the host would be quelt.evil.com.
    for (const char* region : {"evil.com/x", "a?b", "a#b", "a b", "a@b", "a:1"}) {
      auto endpoint = QueltSqlEndpoint(region);
      ASSERT_FALSE(endpoint) << region;
      EXPECT_EQ(endpoint.error().message(),
                "invalid region: a region may hold only letters, digits, hyphens and dots");
    }
  }
  // The override is used without looking at the region, so even a text with spaces is accepted
  // here; the trailing slash is dropped.
  ScopedEnv env("QUELT_SQL_ENDPOINT", "https://127.0.0.1:8443/");
  EXPECT_EQ(QueltSqlEndpoint("anything at all").value(), "https://127.0.0.1:8443");
}

}  // namespace
}  // namespace quelt::cloud_sdk::core
