/*
 * Drives QueltClient over HTTP against an in-process FakeService and checks both ends of the
 * exchange. A test gives the service a handler that supplies the answer, makes its calls through a
 * client from ClientFor, then reads the recorded requests to compare target, body and signature.
 * Requests are recorded in the order they arrive, so the tests that index into them depend on the
 * order of their calls.
 */
#include "cloud-sdk/services/quelt/v1/quelt_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_cloud/fake_service.h"
#include "testing/fake_cloud/signature_verifier.h"

namespace quelt::cloud_sdk::services::quelt::v1 {
namespace {

using ::quelt::testing::FakeService;
using ::quelt::testing::Reply;

// The client signs with this pair and VerifySignature recomputes with it, so both sides must use
// the same constants.
constexpr char kAk[] = "AK-V1";
constexpr char kSk[] = "SK-V1-secret";

// Points a new client at the fake's endpoint, so `service` has to outlive the calls made through
// it. The project is a parameter because it becomes a path segment, which the path test varies.
std::shared_ptr<QueltClient> ClientFor(const FakeService& service,
                                       const std::string& project = "proj") {
  auto credentials =
      core::NewCredentialsBuilder().WithAk(kAk).WithSk(kSk).WithProjectId(project).SafeBuild();
  core::HttpConfig config;
  config.CaFile = FakeService::CaFile();
  auto client = core::NewHcHttpClientBuilder()
                    .WithRegion({"r1", {service.Endpoint()}})
                    .WithCredential(*credentials)
                    .WithHttpConfig(config)
                    .SafeBuild();
  // The ASSERT macros work only in functions returning void, so a failed build is reported with
  // EXPECT here.
  EXPECT_TRUE(client) << client.error().message();
  return std::make_shared<QueltClient>(*client);
}

ShowSqlJobStatusRequest StatusOf(std::string jobId) {
  ShowSqlJobStatusRequest request;
  request.JobId = std::move(jobId);
  return request;
}

TEST(CreateSqlJobTest, SendsTheBodyMembersInOrderAndReadsTheAnswer) {
  // The answer holds values that a careless decoder would change: a 23-digit number and 1.50 would
  // lose digits or the trailing zero if read as doubles. The "unknown" member checks that
  // unfamiliar keys are skipped.
  FakeService service([](const auto&) {
    return Reply{200, R"({"is_success":true,"message":"","job_id":"j-1","job_type":"QUERY",)"
                      R"("schema":[{"c":"int"}],"rows":[[12345678901234567890123,1.50]],)"
                      R"("job_mode":"async","unknown":{"x":[1]}})"};
  });
  CreateSqlJobRequest request;
  request.Body =
      CreateSqlJobRequestBody{"select '<a>' & 1",
                              CreateSqlJobRequestBodyEngineType::KavrinEngine(),
                              "quelt",
                              "db",
                              "q",
                              std::vector<std::string>{"k=v", "quelt.sql.sqlasync.enabled=true"},
                              std::nullopt};
  auto response = ClientFor(service)->CreateSqlJob(request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->IsSuccess, true);
  EXPECT_EQ(response->Message, "");
  EXPECT_EQ(response->JobId, "j-1");
  EXPECT_EQ(response->JobType->Value(), "QUERY");
  EXPECT_EQ(response->Schema, R"([{"c":"int"}])");
  // Compared as text, since Rows holds the raw JSON of the member and not parsed numbers.
  EXPECT_EQ(response->Rows, "[[12345678901234567890123,1.50]]");
  EXPECT_EQ(response->JobMode, "async");
  EXPECT_EQ(response->HttpStatusCode, 200);

  const auto sent = service.Requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  // No slash at the end: the one canonicalURI appends belongs to the signed form and is not part
  // of the target sent.
  EXPECT_EQ(sent.target, "/v1.0/proj/jobs/submit-job");
  // The newline at the end comes from GetBodyToBytes, which ends JSON bodies with one; it is part
  // of the bytes that are hashed for the signature.
  EXPECT_EQ(sent.body,
            "{\"sql\":\"select '<a>' & 1\",\"engine_type\":\"kavrinEngine\","
            "\"current_catalog\":\"quelt\",\"currentdb\":\"db\",\"queue_name\":\"q\","
            "\"conf\":[\"k=v\",\"quelt.sql.sqlasync.enabled=true\"]}\n");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.Header("X-Project-Id"), "proj");
  // VerifySignature answers with text, and an empty string stands for a signature that matches.
  EXPECT_EQ(::quelt::testing::VerifySignature(sent, kAk, kSk), "");
}

// Sends three bodies through one client: a default one, one with fields set to empty values, and
// none at all.
TEST(CreateSqlJobTest, AbsentFieldsAreLeftOutAndEmptyOnesSent) {
  FakeService service([](const auto&) { return Reply{200, "{}"}; });
  auto client = ClientFor(service);
  CreateSqlJobRequest request;
  // Sql is a plain string and is written even when empty, so the default body is `{"sql":""}` and
  // not `{}`.
  request.Body = CreateSqlJobRequestBody{};
  ASSERT_TRUE(client->CreateSqlJob(request));
  request.Body->CurrentCatalog = "";
  request.Body->Tags = std::vector<Tag>{{"k", ""}};
  ASSERT_TRUE(client->CreateSqlJob(request));
  request.Body.reset();
  auto noBody = client->CreateSqlJob(request);
  ASSERT_TRUE(noBody);
  EXPECT_FALSE(noBody->IsSuccess);  // "{}" leaves every field absent

  const auto sent = service.Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].body, "{\"sql\":\"\"}\n");
  EXPECT_EQ(sent[1].body,
            "{\"sql\":\"\",\"current_catalog\":\"\",\"tags\":[{\"key\":\"k\",\"value\":\"\"}]}\n");
  EXPECT_EQ(sent[2].body, "");
  // A POST without a body still states its length.
  EXPECT_EQ(sent[2].Header("Content-Length"), "0");
  for (const auto& request : sent) {
    EXPECT_EQ(::quelt::testing::VerifySignature(request, kAk, kSk), "");
  }
}

// The service can refuse a job with status 200. That is a successful call, so callers have to look
// at IsSuccess as well as at the Result.
TEST(CreateSqlJobTest, ARejectedJobIsARecord) {
  FakeService service([](const auto&) {
    return Reply{200, R"({"is_success":false,"message":"queue q does not exist"})"};
  });
  CreateSqlJobRequest request;
  request.Body = CreateSqlJobRequestBody{"select 1"};
  auto response = ClientFor(service)->CreateSqlJob(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->IsSuccess, false);
  EXPECT_EQ(response->Message, "queue q does not exist");
  EXPECT_FALSE(response->JobId);
}

// Uses the edges of the integer types: 9223372036854775807 is the largest int64_t and 2147483647
// the largest int32_t, while the negative duration shows that the sign is kept.
TEST(ShowSqlJobStatusTest, ReadsEveryMember) {
  FakeService service([](const auto&) {
    return Reply{200, R"({"job_id":"j-1","job_type":"QUERY","queue_name":"q","owner":"o",
      "start_time":1706745599000,"duration":-5,"status":"FINISHED","input_row_count":9223372036854775807,
      "bad_row_count":0,"input_size":12,"result_count":2147483647,"database_name":"db",
      "table_name":"t","detail":"{\"type\":\"struct\",\"fields\":[]}","user_conf":"{}",
      "result_path":"brumo://bucket/jobs/j-1","result_format":"csv","statement":"select 1",
      "is_success":true,"message":"ok","job_mode":"async","tags":[{"key":"a","value":"b"},null],
      "something_new":{"x":1}})"};
  });
  ShowSqlJobStatusRequest request;
  request.JobId = "j-1";
  auto response = ClientFor(service)->ShowSqlJobStatus(request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->JobId, "j-1");
  EXPECT_EQ(response->JobType, "QUERY");
  EXPECT_EQ(response->QueueName, "q");
  EXPECT_EQ(response->Owner, "o");
  EXPECT_EQ(response->StartTime, 1706745599000);
  EXPECT_EQ(response->Duration, -5);
  EXPECT_EQ(response->Status, ShowSqlJobStatusResponseStatus::Finished());
  EXPECT_EQ(response->InputRowCount, INT64_MAX);
  EXPECT_EQ(response->BadRowCount, 0);
  EXPECT_EQ(response->InputSize, 12);
  EXPECT_EQ(response->ResultCount, INT32_MAX);
  EXPECT_EQ(response->DatabaseName, "db");
  EXPECT_EQ(response->TableName, "t");
  // "detail" is a JSON string that itself contains JSON, so its `\"` escapes are decoded once.
  // Status, read as raw text, would have kept them.
  EXPECT_EQ(response->Detail, R"({"type":"struct","fields":[]})");
  EXPECT_EQ(response->UserConf, "{}");
  EXPECT_EQ(response->ResultPath, "brumo://bucket/jobs/j-1");
  EXPECT_EQ(response->ResultFormat, "csv");
  EXPECT_EQ(response->Statement, "select 1");
  EXPECT_EQ(response->IsSuccess, true);
  EXPECT_EQ(response->Message, "ok");
  EXPECT_EQ(response->JobMode, "async");
  // The null element in the answer's array shows up as a tag with two empty strings.
  EXPECT_EQ(response->Tags, (std::vector<Tag>{{"a", "b"}, {"", ""}}));
  EXPECT_EQ(response->HttpStatusCode, 200);

  const auto sent = service.Requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/v1.0/proj/jobs/j-1/status");
  EXPECT_EQ(sent.body, "");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(::quelt::testing::VerifySignature(sent, kAk, kSk), "");
}

// Status values come from the raw member text; a null leaves the field absent.
TEST(ShowSqlJobStatusTest, StatusIsTheRawMemberText) {
  // Covers a number taken as its digits, letter case left alone, escapes kept undecoded, spaces
  // around the colon, and a repeated member whose last value, "CANCELLED", wins.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"status":"RUNNING"})", "RUNNING"},
      {R"({"status":42})", "42"},
      {R"({"status":null})", std::nullopt},
      {R"({"status":"finished"})", "finished"},
      {R"({"status":"A\"B"})", R"(A\"B)"},
      {R"({"status":"\u0041"})", R"(\u0041)"},
      {R"({"status" : "FAILED" , "status":"CANCELLED"})", "CANCELLED"},
      {R"({"job_id":"x"})", std::nullopt},
  };
  for (const auto& [body, expected] : cases) {
    FakeService service([body = std::string(body)](const auto&) { return Reply{200, body}; });
    auto response = ClientFor(service)->ShowSqlJobStatus(StatusOf("j-1"));
    ASSERT_TRUE(response) << body;
    if (expected) {
      ASSERT_TRUE(response->Status) << body;
      EXPECT_EQ(response->Status->Value(), *expected) << body;
    } else {
      EXPECT_FALSE(response->Status) << body;
    }
    // None of these answers has "is_success", and an absent member must not read as false.
    EXPECT_FALSE(response->IsSuccess) << body;
  }
}

// An answer that cannot be decoded is an error even though its status is below 400. The cases
// include 2147483648, one more than the largest int32_t, and an object cut off before its closing
// brace.
TEST(ShowSqlJobStatusTest, AMemberOfTheWrongKindFailsWithTheStatus) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"start_time":"1706745599000"})",
       "cannot decode member \"start_time\": want an integer, got string"},
      {R"({"result_count":2147483648})",
       "cannot decode member \"result_count\": the number is not a 32-bit integer"},
      {R"({"duration":1.5})",
       "cannot decode member \"duration\": the number is not a 64-bit integer"},
      {R"({"is_success":"true"})", "cannot decode member \"is_success\": want a bool, got string"},
      {R"({"detail":{"type":"struct"}})",
       "cannot decode member \"detail\": want a string, got object"},
      {R"(["status"])", "cannot decode array into ShowSqlJobStatusResponse"},
      {R"({"status":"RUNNING")", "unexpected end of JSON input"},
  };
  for (const auto& [body, message] : cases) {
    FakeService service([body = std::string(body)](const auto&) {
      // Status 202 and a request id make the answer recognisable, so the checks below show that
      // the error carries these two values from the answer itself.
      return Reply{202, body, "application/json", {{"X-Request-Id", "rq"}}};
    });
    auto response = ClientFor(service)->ShowSqlJobStatus(StatusOf("j-1"));
    ASSERT_FALSE(response) << body;
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
    EXPECT_EQ(response.error().message(),
              (core::ServiceResponseError{202, "rq", "", message, ""}.Error()))
        << body;
    // Callers can get the typed error back from the generic one, so its fields are checked as well
    // as its text.
    const auto* error = response.error().As<core::ServiceResponseError>();
    ASSERT_NE(error, nullptr) << body;
    EXPECT_EQ(error->StatusCode, 202);
    EXPECT_EQ(error->RequestId, "rq");
    EXPECT_EQ(error->ErrorMessage, message);
  }
}

// From 400 up the body is read as an error and not as a job record: "error_code" and "error_msg"
// fill the matching fields, and the request id is empty because this reply sets none.
TEST(ShowSqlJobStatusTest, AnErrorStatusYieldsNoRecord) {
  FakeService service([](const auto&) {
    return Reply{404, R"({"error_code":"QUELT.0404","error_msg":"job j-9 not found"})"};
  });
  ShowSqlJobStatusRequest request;
  request.JobId = "j-9";
  auto response = ClientFor(service)->ShowSqlJobStatus(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "{\"status_code\":404,\"request_id\":\"\",\"error_code\":\"QUELT.0404\","
            "\"error_message\":\"job j-9 not found\",\"encoded_authorization_message\":\"\"}\n");
}

// Bytes outside the unreserved set reach the service percent-encoded; an id that would split its
// segment, name another resource or carry a delimiter fails before anything is sent.
TEST(RequestPathTest, IdsTravelAsOneEncodedSegment) {
  // Each row is run through both operations. A `%` in an id is itself encoded, so the project "p
  // 1%" travels as "p%201%25".
  const struct {
    std::string project;
    std::string job;
    std::string target;  // of the status request; empty: refused
    std::string error;
  } cases[] = {
      {"proj", "j-1", "/v1.0/proj/jobs/j-1/status", ""},
      {"proj", "a~b_c.d", "/v1.0/proj/jobs/a~b_c.d/status", ""},
      {"proj", "a b%?#\xC3\xBC\"<", "/v1.0/proj/jobs/a%20b%25%3F%23%C3%BC%22%3C/status", ""},
      {"p 1%", "j", "/v1.0/p%201%25/jobs/j/status", ""},
      {"proj", "..", "", "job id cannot be one segment of a request path: \"..\""},
      {"proj", ".", "", "job id cannot be one segment of a request path: \".\""},
      {"proj", "", "", "job id cannot be one segment of a request path: \"\""},
      {"proj", "../../v2/x", "", "job id cannot be one segment of a request path: \"../../v2/x\""},
      {"proj", "j/1", "", "job id cannot be one segment of a request path: \"j/1\""},
      {"proj", "j;v=1", "", "job id cannot be one segment of a request path: \"j;v=1\""},
      {"proj", "u@h:1", "", "job id cannot be one segment of a request path: \"u@h:1\""},
      {"..", "j", "", "project id cannot be one segment of a request path: \"..\""},
      {"p/q", "j", "", "project id cannot be one segment of a request path: \"p/q\""},
      {"p&x", "j", "", "project id cannot be one segment of a request path: \"p&x\""},
  };
  for (const auto& c : cases) {
    // One reply serves both operations; CreateSqlJobResponse has no "status" branch and skips the
    // member.
    FakeService service([](const auto&) { return Reply{200, R"({"status":"RUNNING"})"}; });
    auto client = ClientFor(service, c.project);
    // The status call must come before the submission, because the checks below expect it at
    // sent[0] when it is not refused.
    auto status = client->ShowSqlJobStatus(StatusOf(c.job));
    CreateSqlJobRequest submit;
    submit.Body = CreateSqlJobRequestBody{"select 1"};
    auto created = client->CreateSqlJob(submit);
    const auto sent = service.Requests();
    if (c.target.empty()) {
      ASSERT_FALSE(status) << c.job;
      EXPECT_EQ(status.error().message(), c.error);
      // A bad project stops both operations, since both paths contain it. A bad job id stops the
      // status call alone, so the submission still arrives.
      if (c.error.starts_with("project")) {
        ASSERT_FALSE(created) << c.project;
        EXPECT_EQ(created.error().message(), c.error);
        EXPECT_TRUE(sent.empty()) << c.project;
      } else {
        ASSERT_EQ(sent.size(), 1u) << c.job;  // the submission only
        EXPECT_EQ(sent[0].target, "/v1.0/proj/jobs/submit-job");
      }
      continue;
    }
    ASSERT_TRUE(status) << status.error().message();
    ASSERT_TRUE(created) << created.error().message();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, c.target);
    // The signer escapes the path on its own, apart from the transport's encoding, so this check
    // would fail if the two treated a byte differently.
    EXPECT_EQ(::quelt::testing::VerifySignature(sent[0], kAk, kSk), "") << c.job;
  }
}

}  // namespace
}  // namespace quelt::cloud_sdk::services::quelt::v1
