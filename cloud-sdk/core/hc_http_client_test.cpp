/*
 * Drives the API client over TLS against a local fake service and checks both the decoded answers
 * and the requests the service recorded. A typical test starts a FakeService with a reply
 * function, builds a client through ClientFor, calls Sync with a ThingRequest and a ThingDef, then
 * inspects the result and the recorded traffic. The field list in ThingDef ties the request's
 * members to the path, a header and the body, and the tests cast the answer back to ThingResponse.
 * Shared helpers fix the keys, the clock and the certificate authority, so that signatures and
 * dates are repeatable. The tests for the builder and for name and query encoding need no service.
 */
#include "cloud-sdk/core/hc_http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "cloud-sdk/core/json_decode.h"
#include "testing/fake_cloud/fake_service.h"
#include "testing/fake_cloud/signature_verifier.h"
#include "testing/trap_listener.h"

namespace quelt::cloud_sdk::core {
namespace {

using ::testing::ElementsAre;
using testing::FakeService;
using ::testing::HasSubstr;
using ::testing::Pair;
using testing::Reply;

constexpr char kAk[] = "AK-HC-1";
constexpr char kSecret[] = "s3cr3t-Key/for+tests";

// A request record with a required path field, an optional header and an optional body.
struct ThingRequest : RequestRecord {
  std::optional<std::string> Id;
  std::optional<std::string> Trace;
  // Ordered JSON keeps members in insertion order, so the exact body text can be compared.
  std::optional<nlohmann::ordered_json> Payload;
  // The first value of the result tells whether the field may be absent, the second holds its
  // content. An unset Id therefore fails the call, while an unset Trace or Payload does not. An
  // unknown name is reported like a required field without a value.
  RequestField Field(std::string_view name) const override {
    if (name == "Id") return {false, Id ? std::optional<Body>(*Id) : std::nullopt};
    if (name == "Trace") return {true, Trace ? std::optional<Body>(*Trace) : std::nullopt};
    if (name == "Payload") return {true, Payload ? std::optional<Body>(*Payload) : std::nullopt};
    return {false, std::nullopt};
  }
};

struct ThingResponse : ResponseRecord {
  std::optional<std::string> Name;
  int HttpStatusCode = 0;
  // Reads "name" and passes over other keys, so the "extra" array in the first test does no harm.
  // A body without "name" leaves Name unset, which is how a test can tell "absent" from "empty".
  Result<void> DecodeJson(std::string_view body) override {
    auto members = objectMembers(body, "ThingResponse");
    if (!members) return Fail(members.error());
    for (const auto& member : *members) {
      if (member.key == "name") {
        if (auto read = readText(member, Name); !read) return read;
      }
    }
    return Ok();
  }
  void SetHttpStatusCode(int status) override { HttpStatusCode = status; }
};

// Path placeholders are filled from two sources: {project_id} comes from the credentials and
// {thing_id} from the request's Id. With project "p1" and Id "t-1" the path becomes
// /v1.0/p1/things/t-1.
HttpRequestDef ThingDef(std::string method) {
  HttpRequestDef def;
  def.Method = std::move(method);
  def.Path = "/v1.0/{project_id}/things/{thing_id}";
  def.ContentType = "application/json";
  def.RequestFields = {{LocationType::Path, "Id", "thing_id", "string"},
                       {LocationType::Header, "Trace", "X-Trace", "string"},
                       {LocationType::Body, "Payload", "body", "Payload"}};
  // A new response object for each definition, so that concurrent calls do not write into one
  // shared record. Its type must stay ThingResponse, because the tests use an unchecked
  // static_cast on the result.
  def.Response = std::make_shared<ThingResponse>();
  return def;
}

// 2024-01-31 23:59:59 UTC, the last second of a month: a date formatted in a zone ahead of UTC
// would already show February.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1706745599)};

// The clock is replaced after the build, so X-Sdk-Date, and the signature that covers it, do not
// depend on when the test runs.
std::shared_ptr<Credentials> TestCredentials(std::string project = "p1") {
  auto credentials =
      NewCredentialsBuilder().WithAk(kAk).WithSk(kSecret).WithProjectId(project).SafeBuild();
  EXPECT_TRUE(credentials);
  (*credentials)->Now = [] { return kNow; };
  return *credentials;
}

HttpConfig TestConfig() {
  HttpConfig config;
  // The fake service's certificate verifies only against its own authority, so a config without
  // this file cannot complete the handshake.
  config.CaFile = FakeService::CaFile();
  return config;
}

// Each call builds a new client with its own endpoint position and connection pool. Tests that
// look at state kept between calls must hold on to one client instead of calling this again.
std::shared_ptr<HcHttpClient> ClientFor(std::vector<std::string> endpoints,
                                        HttpConfig config = TestConfig(),
                                        std::string project = "p1") {
  auto client = NewHcHttpClientBuilder()
                    .WithRegion({"r1", std::move(endpoints)})
                    .WithCredential(TestCredentials(std::move(project)))
                    .WithHttpConfig(std::move(config))
                    .SafeBuild();
  EXPECT_TRUE(client) << client.error().message();
  return *client;
}

// The key may only be used to compute the signature. Target, body and every header value are
// searched for it, and a failing header is named in the output.
void ExpectNoSecret(const testing::RecordedRequest& request) {
  EXPECT_THAT(request.target, ::testing::Not(HasSubstr(kSecret)));
  EXPECT_THAT(request.body, ::testing::Not(HasSubstr(kSecret)));
  for (const auto& [name, value] : request.headers) {
    EXPECT_THAT(value, ::testing::Not(HasSubstr(kSecret))) << name;
  }
}

TEST(HcHttpClientTest, SendsTheSignedRequestExactly) {
  FakeService service([](const auto&) { return Reply{200, R"({"name":"n1","extra":[1,2]})"}; });
  auto client = ClientFor({service.Endpoint()});
  ThingRequest request;
  request.Id = "t-1";
  request.Trace = "tr";
  // "b" is put before "a", and the value holds <, & and >, to show that the body is neither sorted
  // nor HTML-escaped.
  request.Payload = nlohmann::ordered_json{{"b", "a<b&c>"}, {"a", 1}};
  auto response = client->Sync(request, ThingDef("POST"));
  ASSERT_TRUE(response) << response.error().message();
  auto* thing = static_cast<ThingResponse*>(response->get());
  EXPECT_EQ(thing->Name, "n1");
  EXPECT_EQ(thing->HttpStatusCode, 200);

  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1.0/p1/things/t-1");
  // The serialized body ends in a line feed, which counts towards Content-Length: 21 bytes here.
  EXPECT_EQ(sent.body, "{\"b\":\"a<b&c>\",\"a\":1}\n");
  const std::string port = std::to_string(service.Port());
  // The match is exact in both directions, so an additional header fails the test too. That
  // includes "Expect", which SyncInvokeHttp suppresses with an empty entry. Only the start of
  // Authorization is compared, since the signature itself is checked separately below.
  EXPECT_THAT(
      sent.headers,
      ::testing::UnorderedElementsAre(
          Pair("Host", "localhost:" + port), Pair("Accept", "*/*"),
          Pair("User-Agent", "zivirovidid-sdk-cpp/3.0"), Pair("Content-Type", "application/json"),
          Pair("X-Project-Id", "p1"), Pair("X-Trace", "tr"), Pair("X-Sdk-Date", "20240131T235959Z"),
          Pair("Content-Length", std::to_string(sent.body.size())),
          Pair("Authorization", HasSubstr("SDK-HMAC-SHA256 Access=AK-HC-1, "
                                          "SignedHeaders=user-agent;x-project-id;x-sdk-date;"
                                          "x-trace, Signature="))));
  // An empty string means that the signature matched.
  EXPECT_EQ(testing::VerifySignature(sent, kAk, kSecret), "");
  ExpectNoSecret(sent);
}

// With Payload unset the body is empty, so SyncInvokeHttp takes its plain GET branch and no
// Content-Length is sent, while Content-Type still comes from the definition.
TEST(HcHttpClientTest, AGetCarriesContentTypeAndNoBody) {
  FakeService service([](const auto&) { return Reply{200, "{}"}; });
  auto client = ClientFor({service.Endpoint()});
  ThingRequest request;
  request.Id = "t 2?x#y";  // cannot end the path early
  ASSERT_TRUE(client->Sync(request, ThingDef("GET")));
  const auto sent = service.Requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/v1.0/p1/things/t%202%3Fx%23y");
  EXPECT_EQ(sent.body, "");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_FALSE(sent.HasHeader("Content-Length"));
  EXPECT_EQ(testing::VerifySignature(sent, kAk, kSecret), "");
}

// AllowRedirects is false by default, so the 302 comes back as an ordinary answer and not as an
// error. Had it been followed, Name would be "followed" and the service would have seen two
// requests.
TEST(HcHttpClientTest, ARedirectIsNotFollowed) {
  FakeService service([](const testing::RecordedRequest& request) {
    if (request.path == "/elsewhere") return Reply{200, R"({"name":"followed"})"};
    return Reply{302, "", "text/plain", {{"Location", "/elsewhere"}}};
  });
  ThingRequest request;
  request.Id = "t";
  auto response = ClientFor({service.Endpoint()})->Sync(request, ThingDef("GET"));
  ASSERT_TRUE(response) << response.error().message();
  auto* thing = static_cast<ThingResponse*>(response->get());
  EXPECT_EQ(thing->HttpStatusCode, 302);
  EXPECT_FALSE(thing->Name);
  EXPECT_EQ(service.Requests().size(), 1u);
}

// The error's message is itself a JSON line: the request id is taken from the X-Request-Id header,
// error_msg appears as error_message, and a field the service did not send is an empty string.
TEST(HcHttpClientTest, AnErrorStatusBecomesAServiceResponseError) {
  FakeService service([](const auto&) {
    return Reply{403,
                 R"({"error_code":"APIGW.0301","error_msg":"Incorrect IAM authentication"})",
                 "application/json",
                 {{"X-Request-Id", "rq-1"}}};
  });
  ThingRequest request;
  request.Id = "t";
  auto response = ClientFor({service.Endpoint()})->Sync(request, ThingDef("GET"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "{\"status_code\":403,\"request_id\":\"rq-1\",\"error_code\":\"APIGW.0301\","
            "\"error_message\":\"Incorrect IAM authentication\","
            "\"encoded_authorization_message\":\"\"}\n");
}

// The service accepts the request and never answers. No status has arrived when the 300 ms run
// out, so the call fails outright instead of returning an answer with a broken body.
TEST(HcHttpClientTest, TheTimeLimitCoversWaitingForTheAnswer) {
  FakeService service([](const auto&) { return Reply{.hang = true}; });
  HttpConfig config = TestConfig();
  config.Timeout = std::chrono::milliseconds(300);
  ThingRequest request;
  request.Id = "t";
  auto response = ClientFor({service.Endpoint()}, config)->Sync(request, ThingDef("GET"));
  ASSERT_FALSE(response);
  ASSERT_NE(response.error().As<TransportError>(), nullptr);
  EXPECT_EQ(response.error().As<TransportError>()->curlCode, 28);  // CURLE_OPERATION_TIMEDOUT
  EXPECT_THAT(response.error().message(), HasSubstr("timed out"));
  EXPECT_EQ(service.Requests().size(), 1u);  // no retry
}

TEST(HcHttpClientTest, ARefusedConnectionIsTheTransportsError) {
  int port;
  {
    FakeService closed([](const auto&) { return Reply{}; });
    port = closed.Port();
  }
  ThingRequest request;
  request.Id = "t";
  auto response =
      ClientFor({"https://localhost:" + std::to_string(port)})->Sync(request, ThingDef("GET"));
  ASSERT_FALSE(response);
  ASSERT_NE(response.error().As<TransportError>(), nullptr);
  EXPECT_EQ(response.error().As<TransportError>()->curlCode, 7);  // CURLE_COULDNT_CONNECT
  EXPECT_THAT(response.error().message(), HasSubstr("GET https://localhost:"));
}

// Verification fails during the handshake, before any HTTP is sent, which is why the service
// records no request.
TEST(HcHttpClientTest, AnUntrustedCertificateIsRefused) {
  FakeService service([](const auto&) { return Reply{200, "{}"}; });
  HttpConfig config;
  config.CaFile = "/etc/ssl/certs/ca-certificates.crt";  // public roots only
  ThingRequest request;
  request.Id = "t";
  auto response = ClientFor({service.Endpoint()}, config)->Sync(request, ThingDef("GET"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().As<TransportError>()->curlCode, 60);  // CURLE_PEER_FAILED_VERIFICATION
  EXPECT_TRUE(service.Requests().empty());
}

// A busy dashboard polls many jobs at once through one client.
TEST(HcHttpClientTest, ServesConcurrentCalls) {
  FakeService service([](const testing::RecordedRequest& request) {
    // Echoing the path lets each thread see whether it got the answer to its own request or that
    // of another call.
    return Reply{200, nlohmann::json{{"name", request.path}}.dump()};
  });
  auto client = ClientFor({service.Endpoint()});
  constexpr int kThreads = 8, kCalls = 5;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable t is captured by value because it changes while the threads run. The rest
    // is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        ThingRequest request;
        request.Id = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto response = client->Sync(request, ThingDef("GET"));
        // An unset Name compares unequal to the text, so a missing name counts as a failed call.
        if (response && static_cast<ThingResponse*>(response->get())->Name ==
                            "/v1.0/p1/things/" + *request.Id) {
          ++good;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
  for (const auto& request : service.Requests()) {
    EXPECT_EQ(testing::VerifySignature(request, kAk, kSecret), "");
  }
}

// The .invalid domain is reserved and never resolves. The first call fails on endpoint 0 with
// hostNotResolved set, moves to endpoint 1 and succeeds there; the second call starts at endpoint
// 1. The recorded request must still carry a signature that verifies after the move.
TEST(HcHttpClientTest, AnUnresolvableHostMovesToTheNextEndpointForGood) {
  FakeService service([](const auto&) { return Reply{200, "{}"}; });
  auto client = ClientFor({"https://quelt.unresolvable.invalid", service.Endpoint()});
  ThingRequest request;
  request.Id = "t";
  ASSERT_TRUE(client->Sync(request, ThingDef("GET")));
  EXPECT_EQ(client->EndpointIndex(), 1);
  ASSERT_TRUE(client->Sync(request, ThingDef("GET")));
  EXPECT_EQ(service.Requests().size(), 2u);
  EXPECT_EQ(testing::VerifySignature(service.Requests()[0], kAk, kSecret), "");

  // On the last endpoint the failure is returned as it is.
  auto alone = ClientFor({"https://quelt.unresolvable.invalid"});
  auto response = alone->Sync(request, ThingDef("GET"));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().As<TransportError>()->hostNotResolved);
  EXPECT_EQ(alone->EndpointIndex(), 0);
}

TEST(HcHttpClientTest, ABareHostIsReachedOverHttps) {
  FakeService service([](const auto&) { return Reply{200, "{}"}; });
  auto client = ClientFor({"localhost:" + std::to_string(service.Port()), "http://h"});
  EXPECT_THAT(client->Endpoints(),
              ElementsAre("https://localhost:" + std::to_string(service.Port()), "http://h"));
  ThingRequest request;
  request.Id = "t";
  EXPECT_TRUE(client->Sync(request, ThingDef("GET")));
}

// Three calls fail at different stages: a missing required field, an unknown signing algorithm and
// a header value with a line break. The last check covers them all, as the service must have seen
// nothing.
TEST(HcHttpClientTest, RequestsThatCannotBeBuiltAreNotSent) {
  FakeService service([](const auto&) { return Reply{200, "{}"}; });
  ThingRequest missing;  // Id is required
  auto response = ClientFor({service.Endpoint()})->Sync(missing, ThingDef("GET"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "request field Id read null value");

  ThingRequest request;
  request.Id = "t";
  HttpConfig config = TestConfig();
  config.SigningAlgorithm = "HmacSM3";
  response = ClientFor({service.Endpoint()}, config)->Sync(request, ThingDef("GET"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "unsupported signing algorithm: HmacSM3");

  // A line break in a header value would smuggle in a header of its own.
  response = ClientFor({service.Endpoint()}, TestConfig(), "p1\r\nX-Evil: 1")
                 ->Sync(request, ThingDef("GET"));
  // SyncInvokeHttp rejects CR, LF and NUL in header values before it takes a handle from the pool.
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "invalid value for header X-Project-Id");
  EXPECT_TRUE(service.Requests().empty());
}

// A credential of another type. Its ProcessAuthParams fails with a text of its own, so a builder
// that went on to use it would not produce the message expected below.
struct OtherCredential : ICredential {
  Result<std::shared_ptr<ICredential>> ProcessAuthParams(const DefaultHttpClient&,
                                                         const std::string&) override {
    return Fail("not reached");
  }
  Result<DefaultHttpRequest> ProcessAuthRequest(const DefaultHttpClient&,
                                                DefaultHttpRequest request) const override {
    return request;
  }
  std::string TypeName() const override { return "global.Credentials"; }
};

TEST(HcHttpClientBuilderTest, AcceptsOnlyBasicCredentials) {
  auto client = NewHcHttpClientBuilder()
                    .WithRegion({"r1", {"https://x"}})
                    .WithCredential(std::make_shared<OtherCredential>())
                    .SafeBuild();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(),
            "need credential type is [basic.Credentials], actually is global.Credentials");
}

TEST(HttpClientTest, CanonicalHeaderNamesAndQueryEncoding) {
  // A capital follows the start or a hyphen only, so "x_under" becomes "X_under" and "x--y"
  // becomes "X--Y". A space is not an HTTP token byte, so "bad name" comes back unchanged.
  const std::pair<const char*, const char*> names[] = {
      {"x-sdk-date", "X-Sdk-Date"}, {"USER-AGENT", "User-Agent"}, {"content-type", "Content-Type"},
      {"x_under", "X_under"},       {"bad name", "bad name"},     {"x--y", "X--Y"}};
  for (auto [name, expected] : names) EXPECT_EQ(canonicalHeaderKey(name), expected);

  EXPECT_EQ(wireQueryString({}), "");
  // Sorted and form-encoded this is "a=&name=r+1%2B%26%3D". Then "=&" shrinks to "&" and "+"
  // becomes "%20". A literal plus is already "%2B" by then, so the last step touches only spaces.
  EXPECT_EQ(wireQueryString({{"name", std::string("r 1+&=")}, {"a", std::string("")}}),
            "a&name=r%201%2B%26%3D");
  EXPECT_EQ(wireQueryString({{"z", std::string("")}}), "z");
  // Names are sorted, but the values of one name keep the order they were given in.
  EXPECT_EQ(wireQueryString({{"l", std::vector<std::string>{"2", "1"}}}), "l=2&l=1");
}

using ::quelt::testing::TrapListener;

// The SQL service speaks https only: a clear-text endpoint fails before anything is sent.
TEST(HcHttpClientTest, AnEndpointThatIsNotHttpsIsRefused) {
  // A real listener on the port shows that the refusal comes from the client and not from the
  // network: the count of connections must stay 0.
  TrapListener trap;
  HttpConfig config = TestConfig();
  config.Timeout = std::chrono::seconds(2);
  ThingRequest request;
  request.Id = "t";
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(trap.port());
  auto response = ClientFor({endpoint}, config)->Sync(request, ThingDef("GET"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "GET " + endpoint + "/v1.0/p1/things/t: only https endpoints are allowed");
  EXPECT_EQ(trap.Connections(), 0);
}

// An answer of exactly the limit is read; one byte more fails, announced or streamed.
TEST(HcHttpClientTest, AnswersLargerThanTheLimitFail) {
  // Builds a JSON body of exactly the given size: 9 bytes of opening, 2 of closing and the rest
  // filled with "n". For the limit of 16777216 bytes the name is 16777205 long, which is the "size
  // - 11" below.
  const auto answer = [](size_t size) {
    const std::string head = R"({"name":")";
    return head + std::string(size - head.size() - 2, 'n') + R"("})";
  };
  // The two forms are stopped in different places. An announced length over the limit makes
  // libcurl give up before it reads the body; a chunked answer announces none, so onBody stops it
  // once the bytes no longer fit. Both must end in the same message.
  for (const bool chunked : {false, true}) {
    for (const size_t size : {kMaxAnswerBytes, kMaxAnswerBytes + 1}) {
      SCOPED_TRACE(::testing::Message() << "chunked " << chunked << ", " << size << " bytes");
      FakeService service([&](const auto&) {
        Reply reply{200, answer(size)};
        reply.chunked = chunked;
        return reply;
      });
      ThingRequest request;
      request.Id = "t";
      auto response = ClientFor({service.Endpoint()})->Sync(request, ThingDef("GET"));
      if (size == kMaxAnswerBytes) {
        ASSERT_TRUE(response) << response.error().message();
        EXPECT_EQ(static_cast<ThingResponse*>(response->get())->Name->size(), size - 11);
      } else {
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().message(), "GET " + service.Endpoint() +
                                                  "/v1.0/p1/things/t: answer body larger than "
                                                  "16 MiB");
      }
    }
  }
}

}  // namespace
}  // namespace quelt::cloud_sdk::core
