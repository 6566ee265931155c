#include "storage-sdk/brumo/client.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_pki.h"
#include "testing/trap_listener.h"

namespace quelt::storage_sdk::brumo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const auto kNow = std::chrono::sys_days(std::chrono::year_month_day(
                      std::chrono::year(2026), std::chrono::month(3), std::chrono::day(5))) +
                  8h + 9min + 10s;
constexpr const char* kDate = "Thu, 05 Mar 2026 08:09:10 GMT";

TEST(BrumoClientTest, NormalisesTheEndpoint) {
  struct Case {
    std::string endpoint;
    std::string scheme;
    std::string host;
    int port;
    bool pathStyle;
  };
  const Case cases[] = {
      {"  https://storage.example/ ", "https", "storage.example", 443, false},
      {"storage.example/?x=1", "https", "storage.example", 443, false},
      {"HTTPS://storage.example:8443", "https", "storage.example", 8443, false},
      {"https://storage.example:abc", "https", "storage.example", 443, false},
      {"https://10.0.0.7:9000", "https", "10.0.0.7", 9000, true},
      {"127.0.0.1", "https", "127.0.0.1", 443, true},
      {"?odd", "https", "?odd", 443, false},
  };
  for (const auto& c : cases) {
    auto client = BrumoClient::New("ak", "sk", c.endpoint);
    ASSERT_TRUE(client) << c.endpoint;
    const Config& config = (*client)->config();
    EXPECT_EQ(config.urlHolder.scheme, c.scheme) << c.endpoint;
    EXPECT_EQ(config.urlHolder.host, c.host) << c.endpoint;
    EXPECT_EQ(config.urlHolder.port, c.port) << c.endpoint;
    EXPECT_EQ(config.pathStyle, c.pathStyle) << c.endpoint;
  }
  for (const char* endpoint : {"", "  \t"}) {
    auto client = BrumoClient::New("ak", "sk", endpoint);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), "endpoint is not set");
  }
}

// Every request is signed, so a clear-text endpoint would hand signatures to anyone on the path.
TEST(BrumoClientTest, RefusesEndpointsOtherThanHttps) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://storage.example", "brumo: endpoint must use https: http://storage.example"},
      {" HTTP://storage.example:8080//",
       "brumo: endpoint must use https: http://storage.example:8080"},
      {"http://user:secret@storage.example/x",
       "brumo: endpoint must use https: http://storage.example"},
      {"ftp://storage.example", "brumo: endpoint must use https: ftp://storage.example"},
  };
  for (const auto& [endpoint, error] : cases) {
    auto client = BrumoClient::New("ak", "sk", endpoint);
    ASSERT_FALSE(client) << endpoint;
    EXPECT_EQ(client.error().message(), error);
  }
}

TEST(BrumoClientTest, HasTheDocumentedDefaults) {
  auto client = BrumoClient::New("ak", "sk", "storage.example");
  ASSERT_TRUE(client);
  const Config& config = (*client)->config();
  EXPECT_EQ(config.signature, "v2");
  EXPECT_EQ(config.region, "region");
  EXPECT_EQ(config.connectTimeout, 60s);
  EXPECT_EQ(config.socketTimeout, 60s);
  EXPECT_EQ(config.finalTimeout, 600s);
  EXPECT_EQ(config.headerTimeout, 60s);
  EXPECT_EQ(config.maxRetryCount, 3);
  EXPECT_EQ(config.maxRedirectCount, 3);
  EXPECT_EQ(config.maxConnsPerHost, 1000);
  EXPECT_FALSE(config.enableCompression);
}

TEST(BrumoClientTest, PreparesSignedRequestsWithTrimmedKeys) {
  auto clock = WithClock([] { return kNow; });
  auto trimmed = BrumoClient::New("AK", "SK", "https://storage.example", {clock});
  auto spaced = BrumoClient::New(" AK\t", "\nSK ", "https://storage.example", {clock});
  ASSERT_TRUE(trimmed && spaced);
  const PreparedRequest a = (*trimmed)->prepareRequest("GET", "bkt", "out/q 1.csv", {}, {});
  const PreparedRequest b = (*spaced)->prepareRequest("GET", "bkt", "out/q 1.csv", {}, {});
  EXPECT_EQ(a.url, "https://bkt.storage.example:443/out/q%201.csv");
  const std::string expected =
      authorizationV2("AK", "SK", std::string("GET\n\n\n") + kDate + "\n/bkt/out/q%201.csv");
  EXPECT_THAT(a.headers,
              ElementsAre(std::pair<std::string, std::string>("Host", "bkt.storage.example:443"),
                          std::pair<std::string, std::string>("Date", kDate),
                          std::pair<std::string, std::string>("Authorization", expected)));
  EXPECT_EQ(a.headers, b.headers);
}

TEST(BrumoClientTest, SendsNoAuthorizationWithoutBothKeys) {
  for (auto [ak, sk] : {std::pair{"", "SK"}, std::pair{"AK", " "}}) {
    auto client = BrumoClient::New(ak, sk, "https://storage.example");
    ASSERT_TRUE(client);
    const PreparedRequest request = (*client)->prepareRequest("GET", "bkt", "", {}, {});
    for (const auto& [name, value] : request.headers) EXPECT_NE(name, "Authorization");
  }
}

TEST(BrumoClientTest, ChecksInputsBeforeSending) {
  // An endpoint nothing listens on: a request would fail differently.
  auto client = BrumoClient::New("ak", "sk", "https://127.0.0.1:1");
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->ListObjects(nullptr).error().message(), "ListObjectsInput is nil");
  EXPECT_EQ((*client)->GetObject(nullptr).error().message(), "GetObjectInput is nil");
  ListObjectsInput list{.Bucket = " \t"};
  EXPECT_EQ((*client)->ListObjects(&list).error().message(), "Bucket is empty");
  GetObjectInput get;
  get.GetObjectMetadataInput = {.Bucket = "", .Key = "k"};
  EXPECT_EQ((*client)->GetObject(&get).error().message(), "Bucket is empty");
  get.GetObjectMetadataInput = {.Bucket = "bkt", .Key = "   "};
  EXPECT_EQ((*client)->GetObject(&get).error().message(), "Key is empty");
}

// One request as the fake server saw it.
struct Seen {
  std::string method;
  std::string target;
  std::string host;
  std::string date;
  std::string authorization;
  std::string userAgent;
  std::string acceptEncoding;
  int remotePort = 0;
};

// A storage server in the test process, over TLS with the test CA, answering from a script.
class FakeStorage {
 public:
  using Handler = std::function<void(size_t index, const httplib::Request&, httplib::Response&)>;

  explicit FakeStorage(Handler handler,
                       const ::quelt::testing::TestPki& pki = ::quelt::testing::SharedTestPki())
      : pki_(pki),
        server_(pki_.cert_file.c_str(), pki_.key_file.c_str()),
        handler_(std::move(handler)) {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      size_t index;
      {
        std::lock_guard lock(mutex_);
        index = seen_.size();
        seen_.push_back({request.method, request.target, request.get_header_value("Host"),
                         request.get_header_value("Date"),
                         request.get_header_value("Authorization"),
                         request.get_header_value("User-Agent"),
                         request.get_header_value("Accept-Encoding"), request.remote_port});
      }
      handler_(index, request, response);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  ~FakeStorage() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  const ::quelt::testing::TestPki& pki_;
  httplib::SSLServer server_;
  Handler handler_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// A client for the fake server with a fixed clock, recorded waits and the largest random draw.
struct TestClient {
  std::unique_ptr<BrumoClient> client;
  std::shared_ptr<std::vector<std::chrono::nanoseconds>> waits =
      std::make_shared<std::vector<std::chrono::nanoseconds>>();
};

TestClient NewTestClient(const std::string& endpoint, std::vector<configurer> extra = {}) {
  TestClient out;
  std::vector<configurer> options = {
      WithClock([] { return kNow; }),
      WithRandom([] { return 0.999; }),
      WithSleep([waits = out.waits](std::chrono::nanoseconds d) { waits->push_back(d); }),
      WithCaFile(::quelt::testing::SharedTestPki().ca_file),
  };
  options.insert(options.end(), extra.begin(), extra.end());
  auto client = BrumoClient::New("AK", "SK", endpoint, options);
  EXPECT_TRUE(client);
  out.client = std::move(*client);
  return out;
}

GetObjectInput Object(std::string bucket, std::string key) {
  GetObjectInput input;
  input.GetObjectMetadataInput.Bucket = std::move(bucket);
  input.GetObjectMetadataInput.Key = std::move(key);
  return input;
}

std::string ReadBody(ReadCloser& body) {
  auto text = readAll(body);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

std::string ExpectedAuthorization(const std::string& resource) {
  return authorizationV2("AK", "SK", std::string("GET\n\n\n") + kDate + "\n" + resource);
}

TEST(BrumoClientWireTest, ListsAPageWithASignedRequest) {
  FakeStorage server([](size_t, const httplib::Request&, httplib::Response& response) {
    response.set_header("x-amz-request-id", "req-1");
    response.set_header("X-Brumo-Bucket-Region", "cn-north-9");
    response.set_content(R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult><Name>bkt</Name><Prefix>out/</Prefix><Marker>m0</Marker>
<NextMarker>out/b.csv</NextMarker><MaxKeys>2</MaxKeys><IsTruncated>true</IsTruncated>
<Contents><Key>out/a.csv</Key><LastModified>2026-03-05T08:09:10.5Z</LastModified>
<ETag>"e1"</ETag><Size>12</Size><StorageClass>STANDARD</StorageClass>
<Owner><ID>o1</ID><DisplayName>owner</DisplayName></Owner></Contents>
<Contents><Key>out/b.csv</Key><Size>0</Size><LastModified>2026-03-05T10:09:10+02:00</LastModified></Contents>
<CommonPrefixes><Prefix>out/x/</Prefix></CommonPrefixes><Unknown>skipped</Unknown>
</ListBucketResult>)",
                         "application/xml");
  });
  TestClient test = NewTestClient(server.endpoint());
  ListObjectsInput input{.Bucket = "bkt", .Marker = "m0"};
  input.ListObjsInput.Prefix = "out/";
  input.ListObjsInput.MaxKeys = 1000;
  auto page = test.client->ListObjects(&input);
  ASSERT_TRUE(page) << page.error().message();

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/bkt?marker=m0&max-keys=1000&prefix=out%2F");
  EXPECT_EQ(seen[0].host, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].date, kDate);
  EXPECT_EQ(seen[0].authorization, ExpectedAuthorization("/bkt"));
  EXPECT_EQ(seen[0].userAgent, "brumo-sdk-cpp/3.23.12");
  EXPECT_EQ(seen[0].acceptEncoding, "");

  EXPECT_EQ(page->BaseModel.StatusCode, 200);
  EXPECT_EQ(page->BaseModel.RequestId, "req-1");
  EXPECT_EQ(page->Location, "cn-north-9");
  EXPECT_EQ(page->Name, "bkt");
  EXPECT_EQ(page->Prefix, "out/");
  EXPECT_EQ(page->Marker, "m0");
  EXPECT_EQ(page->NextMarker, "out/b.csv");
  EXPECT_EQ(page->MaxKeys, 2);
  EXPECT_TRUE(page->IsTruncated);
  EXPECT_THAT(page->CommonPrefixes, ElementsAre("out/x/"));
  ASSERT_EQ(page->Contents.size(), 2u);
  const Content& first = page->Contents[0];
  EXPECT_EQ(first.Key, "out/a.csv");
  EXPECT_EQ(first.Size, 12);
  EXPECT_EQ(first.ETag, "\"e1\"");
  EXPECT_EQ(first.StorageClass, "STANDARD");
  EXPECT_EQ(first.Owner.ID, "o1");
  EXPECT_EQ(first.Owner.DisplayName, "owner");
  EXPECT_EQ(first.LastModified, kNow + 500ms);
  EXPECT_EQ(page->Contents[1].LastModified, kNow);
}

TEST(BrumoClientWireTest, ListingBodiesThatDoNotDecodeFailThePage) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"<ListBucketResult><Contents><Key>k</Key><Size>12x</Size></Contents></ListBucketResult>",
       "element Size: not an integer"},
      {"<ListBucketResult><MaxKeys>many</MaxKeys></ListBucketResult>",
       "element MaxKeys: not an integer"},
      {"<ListBucketResult><Contents><LastModified>yesterday</LastModified></Contents>"
       "</ListBucketResult>",
       "element LastModified: not an RFC 3339 time"},
      {"<ListBucketResult><Contents><LastModified>4052-03-05T08:09:10Z</LastModified></Contents>"
       "</ListBucketResult>",
       "element LastModified: not an RFC 3339 time"},
      {"<Other/>", "expected element type <ListBucketResult> but have <Other>"},
      {"<ListBucketResult>", "XML syntax error at offset 17: Start-end tags mismatch"},
  };
  for (const auto& c : cases) {
    FakeStorage server([&](size_t, const httplib::Request&, httplib::Response& response) {
      response.set_content(c.body, "application/xml");
    });
    TestClient test = NewTestClient(server.endpoint());
    ListObjectsInput input{.Bucket = "bkt"};
    auto page = test.client->ListObjects(&input);
    ASSERT_FALSE(page) << c.body;
    EXPECT_EQ(page.error().message(), c.error);
  }
}

TEST(BrumoClientWireTest, EmptyListingBodyGivesNoObjects) {
  FakeStorage server(
      [](size_t, const httplib::Request&, httplib::Response& response) { response.status = 200; });
  TestClient test = NewTestClient(server.endpoint());
  ListObjectsInput input{.Bucket = "bkt"};
  auto page = test.client->ListObjects(&input);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(page->Contents.empty());
  EXPECT_FALSE(page->IsTruncated);
}

TEST(BrumoClientWireTest, UrlEncodedListingsAreDecoded) {
  FakeStorage server([](size_t, const httplib::Request&, httplib::Response& response) {
    response.set_content(
        "<ListBucketResult><EncodingType>url</EncodingType><Prefix>a+b%2F</Prefix>"
        "<Contents><Key>a+b%2Fc%25.csv</Key></Contents></ListBucketResult>",
        "application/xml");
  });
  TestClient test = NewTestClient(server.endpoint());
  ListObjectsInput input{.Bucket = "bkt"};
  input.ListObjsInput.EncodingType = "url";
  auto page = test.client->ListObjects(&input);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(server.seen()[0].target, "/bkt?encoding-type=url");
  EXPECT_EQ(page->Prefix, "a b/");
  EXPECT_EQ(page->Contents.at(0).Key, "a b/c%.csv");
}

TEST(BrumoClientWireTest, DownloadsAndReusesTheConnection) {
  FakeStorage server([](size_t, const httplib::Request& request, httplib::Response& response) {
    response.set_header("x-amz-meta-Query", "q1");
    response.set_header("ETag", "\"etag\"");
    response.set_content("body of " + request.path, "text/csv");
  });
  TestClient test = NewTestClient(server.endpoint());
  for (int i = 0; i < 2; ++i) {
    GetObjectInput input = Object("bkt", "out/q 1/é.csv");
    auto object = test.client->GetObject(&input);
    ASSERT_TRUE(object) << object.error().message();
    EXPECT_EQ(ReadBody(*object->Body), "body of /bkt/out/q 1/é.csv");
    EXPECT_EQ(object->ContentType, "text/csv");
    EXPECT_EQ(object->ContentLength, 27);
    EXPECT_EQ(object->ETag, "\"etag\"");
    EXPECT_EQ(object->Metadata.at("query"), "q1");
  }
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/bkt/out/q%201/%C3%A9.csv");
  EXPECT_EQ(seen[0].authorization, ExpectedAuthorization("/bkt/out/q%201/%C3%A9.csv"));
  EXPECT_EQ(seen[0].remotePort, seen[1].remotePort) << "the second request opened a connection";
}

TEST(BrumoClientWireTest, RetriesAServerErrorAfterOneWait) {
  FakeStorage server([](size_t index, const httplib::Request&, httplib::Response& response) {
    if (index == 0) {
      response.status = 503;
      return;
    }
    response.set_content("ok", "text/plain");
  });
  TestClient test = NewTestClient(server.endpoint());
  GetObjectInput input = Object("bkt", "k");
  auto object = test.client->GetObject(&input);
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ(ReadBody(*object->Body), "ok");
  EXPECT_EQ(server.seen().size(), 2u);
  ASSERT_EQ(test.waits->size(), 1u);
  EXPECT_GT((*test.waits)[0], 1900ms);
  EXPECT_LT((*test.waits)[0], 2s);
}

TEST(BrumoClientWireTest, GivesUpAfterFourServerErrors) {
  FakeStorage server([](size_t, const httplib::Request&, httplib::Response& response) {
    response.status = 503;
    response.set_header("x-amz-request-id", "r503");
    response.set_content(
        "<Error><Code>SlowDown</Code><Message>Please slow down</Message>"
        "<RequestId>body-id</RequestId></Error>",
        "application/xml");
  });
  TestClient test = NewTestClient(server.endpoint());
  GetObjectInput input = Object("bkt", "k");
  auto object = test.client->GetObject(&input);
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().message(),
            "brumo: service returned error: Status=503 Service Unavailable, Code=SlowDown, "
            "Message=Please slow down, RequestId=r503");
  const BrumoError* detail = object.error().As<BrumoError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->BaseModel.StatusCode, 503);
  EXPECT_EQ(server.seen().size(), 4u);
  ASSERT_EQ(test.waits->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GT((*test.waits)[i], std::chrono::seconds(i + 2) - 10ms) << i;
    EXPECT_LT((*test.waits)[i], std::chrono::seconds(i + 2)) << i;
  }
}

TEST(BrumoClientWireTest, ClientErrorsAreNotRetried) {
  struct Case {
    int status;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;
  };
  const Case cases[] = {
      {404,
       "application/xml",
       "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message>"
       "<Resource>/bkt/k</Resource><RequestId>rid</RequestId></Error>",
       {},
       "brumo: service returned error: Status=404 Not Found, Code=NoSuchKey, Message=The "
       "specified key does not exist., RequestId=rid"},
      {403,
       "application/json",
       R"({"code":"AccessDenied","MESSAGE":"denied","request_id":"j1","Resource":7})",
       {},
       "brumo: service returned error: Status=403 Forbidden, Code=AccessDenied, "
       "Message=denied, RequestId=j1"},
      {400,
       "application/json",
       R"({"code":"FromBody","message":"from body"})",
       {{"X-Brumo-Error-Code", "FromHeader"}, {"x-amz-error-message", "header message"}},
       "brumo: service returned error: Status=400 Bad Request, Code=FromHeader, "
       "Message=header message, RequestId="},
      {409,
       "application/json; charset=utf-8",
       R"({"code":"Ignored"})",
       {},
       "brumo: service returned error: Status=409 Conflict, Code=, Message=, RequestId="},
      {404,
       "text/plain",
       "not xml at all",
       {},
       "brumo: service returned error: Status=404 Not Found, Code=, Message=, RequestId="},
      {304,
       "",
       "",
       {},
       "brumo: service returned error: Status=304 Not Modified, Code=, Message=, RequestId="},
  };
  for (const auto& c : cases) {
    FakeStorage server([&](size_t, const httplib::Request&, httplib::Response& response) {
      response.status = c.status;
      for (const auto& [name, value] : c.headers) response.set_header(name, value);
      if (!c.body.empty()) response.set_content(c.body, c.contentType.c_str());
    });
    TestClient test = NewTestClient(server.endpoint());
    GetObjectInput input = Object("bkt", "k");
    auto object = test.client->GetObject(&input);
    ASSERT_FALSE(object) << c.status;
    EXPECT_EQ(object.error().message(), c.error);
    EXPECT_EQ(server.seen().size(), 1u) << c.error;
    EXPECT_TRUE(test.waits->empty());
  }
}

TEST(BrumoClientWireTest, TemporaryRedirectIsSignedForTheNewHostAndKeepsTheRetries) {
  std::atomic<int> port{0};
  FakeStorage server(
      [&](size_t index, const httplib::Request& request, httplib::Response& response) {
        if (index == 0) {
          response.status = 307;
          response.set_header("Location",
                              "https://127.0.0.1:" + std::to_string(port.load()) + "/moved/bkt");
          return;
        }
        if (request.path == "/moved/bkt") {
          response.status = 500;
          return;
        }
        response.status = 503;
      });
  port = server.port();
  TestClient test = NewTestClient(server.endpoint());
  ListObjectsInput input{.Bucket = "bkt"};
  input.ListObjsInput.MaxKeys = 5;
  auto page = test.client->ListObjects(&input);
  ASSERT_FALSE(page);
  EXPECT_THAT(page.error().message(), StartsWith("brumo: service returned error: Status=503"));

  const auto seen = server.seen();
  // The redirect used no retry: one redirect and four attempts.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].target, "/moved/bkt?max-keys=5");
  EXPECT_EQ(seen[1].host, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[1].authorization, ExpectedAuthorization("/bkt"));
  // Retries go back to the request's own address.
  EXPECT_EQ(seen[2].target, "/bkt?max-keys=5");
  EXPECT_EQ(seen[2].host, "127.0.0.1:" + std::to_string(server.port()));
  ASSERT_EQ(test.waits->size(), 4u);
  EXPECT_LT((*test.waits)[0], 2s);
}

TEST(BrumoClientWireTest, FoundRedirectToAGetIsFollowedUnsigned) {
  std::atomic<int> port{0};
  FakeStorage server([&](size_t index, const httplib::Request&, httplib::Response& response) {
    if (index == 0) {
      response.status = 302;
      response.set_header("Location", "https://127.0.0.1:" + std::to_string(port.load()) +
                                          "/signed/elsewhere?token=t1");
      return;
    }
    response.set_content("moved body", "text/plain");
  });
  port = server.port();
  TestClient test = NewTestClient(server.endpoint());
  GetObjectInput input = Object("bkt", "k");
  auto object = test.client->GetObject(&input);
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ(ReadBody(*object->Body), "moved body");
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].authorization.empty());
  EXPECT_EQ(seen[1].target, "/signed/elsewhere?token=t1");
  EXPECT_EQ(seen[1].authorization, "");
}

TEST(BrumoClientWireTest, RedirectsEndAfterThreeOrWithoutLocation) {
  for (bool withLocation : {true, false}) {
    FakeStorage server([&](size_t, const httplib::Request&, httplib::Response& response) {
      response.status = 301;
      if (withLocation) response.set_header("Location", "/bkt/k");
      response.set_content("<Error><Code>PermanentRedirect</Code></Error>", "application/xml");
    });
    TestClient test = NewTestClient(server.endpoint());
    GetObjectInput input = Object("bkt", "k");
    auto object = test.client->GetObject(&input);
    ASSERT_FALSE(object);
    EXPECT_EQ(object.error().message(),
              "brumo: service returned error: Status=301 Moved Permanently, "
              "Code=PermanentRedirect, Message=, RequestId=");
    EXPECT_EQ(server.seen().size(), withLocation ? 4u : 1u);
  }
}

TEST(BrumoClientWireTest, SendingFailuresAreRetriedAndTheLastOneReturned) {
  // A port that is bound but not listening refuses connections.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int unused = ntohs(address.sin_port);
  TestClient test =
      NewTestClient("https://127.0.0.1:" + std::to_string(unused), {WithConnectTimeout(5s)});
  GetObjectInput input = Object("bkt", "k");
  auto object = test.client->GetObject(&input);
  ASSERT_FALSE(object);
  EXPECT_THAT(object.error().message(),
              StartsWith("Get \"https://127.0.0.1:" + std::to_string(unused) + "/bkt/k\": "));
  EXPECT_EQ(test.waits->size(), 3u);
  ::close(sock);
}

// Holds a response body open until released, to act out a stalled or broken connection.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    // Bounded so a failing test cannot hang the server thread.
    released_cv_.wait_for(lock, 10s, [this] { return released_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

TEST(BrumoClientWireTest, BodyThatStallsFailsTheRead) {
  Gate gate;
  FakeStorage server([&](size_t, const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(100, "text/plain",
                                  [&](size_t offset, size_t, httplib::DataSink& sink) {
                                    if (offset == 0) {
                                      sink.write("first part", 10);
                                      return true;
                                    }
                                    gate.Wait();
                                    return false;
                                  });
  });
  TestClient test = NewTestClient(server.endpoint(), {WithSocketTimeout(200ms)});
  GetObjectInput input = Object("bkt", "k");
  auto object = test.client->GetObject(&input);
  ASSERT_TRUE(object) << object.error().message();
  char buffer[64];
  auto first = object->Body->Read(buffer, sizeof buffer);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buffer, *first), "first part");
  auto stalled = object->Body->Read(buffer, sizeof buffer);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(),
            "read body of Get \"" + server.endpoint() + "/bkt/k\": i/o timeout after 200 ms");
  EXPECT_FALSE(object->Body->Read(buffer, sizeof buffer));
  EXPECT_TRUE(object->Body->Close());
  gate.Release();
}

TEST(BrumoClientWireTest, HeadersThatNeverComeFailTheAttempt) {
  Gate gate;
  FakeStorage server([&](size_t, const httplib::Request&, httplib::Response& response) {
    gate.Wait();
    response.status = 200;
  });
  TestClient test = NewTestClient(server.endpoint(), {WithHeaderTimeout(300ms)});
  GetObjectInput input = Object("bkt", "k");
  auto object = test.client->GetObject(&input);
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().message(),
            "Get \"" + server.endpoint() + "/bkt/k\": timeout awaiting response headers");
  EXPECT_EQ(server.seen().size(), 4u);
  gate.Release();
}

TEST(BrumoClientWireTest, BodyThatDropsFailsTheRead) {
  FakeStorage server([&](size_t, const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(100, "text/plain",
                                  [&](size_t offset, size_t, httplib::DataSink& sink) {
                                    if (offset == 0) sink.write("only part", 9);
                                    return offset == 0;
                                  });
  });
  TestClient test = NewTestClient(server.endpoint());
  GetObjectInput input = Object("bkt", "k");
  auto object = test.client->GetObject(&input);
  ASSERT_TRUE(object) << object.error().message();
  auto body = readAll(*object->Body);
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().message(), StartsWith("read body of Get \""));
  EXPECT_EQ(server.seen().size(), 1u) << "a failing body is not retried";
}

using ::quelt::testing::TrapListener;

// Host names of a storage service under "r1.example.test", pinned to the loopback address; the
// test certificate names them all.
constexpr const char* kStorageHost = "brumo.r1.example.test";
constexpr const char* kBucketHost = "bkt.brumo.r1.example.test";
constexpr const char* kSiblingHost = "sibling.r1.example.test";
constexpr const char* kOtherHost = "other.example.test";

const ::quelt::testing::TestPki& NamedHostsPki() {
  static const ::quelt::testing::TestPki pki = ::quelt::testing::MakeTestPki(
      {kStorageHost, std::string("*.") + kStorageHost, kSiblingHost, kOtherHost});
  return pki;
}

std::string Substitute(std::string text, std::string_view name, int value) {
  for (size_t at; (at = text.find(name)) != std::string::npos;) {
    text.replace(at, name.size(), std::to_string(value));
  }
  return text;
}

// A redirect is followed only over https, to the endpoint's host, a host under it or under its
// parent domain (any port); to anything else it fails at once, and the other host sees nothing.
TEST(BrumoClientWireTest, RedirectsStayOnTheStorageHosts) {
  struct Case {
    std::string name;
    bool ipEndpoint;
    std::string location;  // PORT_B: the second server; PORT_T: the trap
    std::string error;     // empty: followed to the second server
    std::string seenHost;
  };
  const Case cases[] = {
      {"another host", false, "https://other.example.test:PORT_T/k",
       "brumo: redirect to another host refused: other.example.test"},
      {"plain http", false, "http://brumo.r1.example.test:PORT_T/k",
       "brumo: redirect to another host refused: http://brumo.r1.example.test"},
      {"gopher", false, "gopher://127.0.0.1:PORT_T/_raw%20bytes",
       "brumo: redirect to another host refused: gopher://127.0.0.1"},
      {"user before the host", false,
       "https://bkt.brumo.r1.example.test:PORT_B@other.example.test:PORT_T/k",
       "brumo: redirect to another host refused: other.example.test"},
      {"scheme-relative", false, "//other.example.test:PORT_T/k",
       "brumo: redirect to another host refused: other.example.test"},
      {"sibling under the same parent", false, "https://sibling.r1.example.test:PORT_B/moved", "",
       "sibling.r1.example.test:PORT_B"},
      {"same host on another port", false, "https://brumo.r1.example.test:PORT_B/moved", "",
       "brumo.r1.example.test:PORT_B"},
      {"IP endpoint, a name", true, "https://localhost:PORT_T/k",
       "brumo: redirect to another host refused: localhost"},
      {"IP endpoint, another address form", true, "https://127.1:PORT_T/k",
       "brumo: redirect to another host refused: 127.1"},
      {"IP endpoint, its address on another port", true, "https://127.0.0.1:PORT_B/moved", "",
       "127.0.0.1:PORT_B"},
  };
  const auto& pki = NamedHostsPki();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrapListener trap;
    FakeStorage second(
        [](size_t, const httplib::Request&, httplib::Response& response) {
          response.set_content("moved body", "text/plain");
        },
        pki);
    const auto expand = [&](std::string text) {
      return Substitute(Substitute(std::move(text), "PORT_B", second.port()), "PORT_T",
                        trap.port());
    };
    FakeStorage first(
        [&](size_t, const httplib::Request&, httplib::Response& response) {
          response.status = 307;
          response.set_header("Location", expand(c.location));
        },
        pki);
    std::vector<std::string> pins;
    for (const char* host : {kStorageHost, kBucketHost, kSiblingHost, kOtherHost, "localhost"}) {
      for (int port : {first.port(), second.port(), trap.port()}) {
        pins.push_back(fmt::format("{}:{}:127.0.0.1", host, port));
      }
    }
    const std::string endpoint =
        c.ipEndpoint ? first.endpoint() : fmt::format("https://{}:{}", kStorageHost, first.port());
    auto client =
        BrumoClient::New("AK", "SK", endpoint,
                         {WithClock([] { return kNow; }),
                          WithSleep([](std::chrono::nanoseconds) {}), WithCaFile(pki.ca_file),
                          WithResolve(pins), WithConnectTimeout(2s), WithHeaderTimeout(2s)});
    ASSERT_TRUE(client);
    GetObjectInput input = Object("bkt", "k");
    auto object = (*client)->GetObject(&input);
    EXPECT_EQ(trap.Connections(), 0);
    EXPECT_EQ(first.seen().size(), 1u);
    if (!c.error.empty()) {
      ASSERT_FALSE(object);
      EXPECT_EQ(object.error().message(), c.error);
      EXPECT_TRUE(second.seen().empty());
      continue;
    }
    ASSERT_TRUE(object) << object.error().message();
    EXPECT_EQ(ReadBody(*object->Body), "moved body");
    const auto seen = second.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/moved");
    EXPECT_EQ(seen[0].host, expand(c.seenHost));
    // Signed again for the request's own resource.
    EXPECT_EQ(seen[0].authorization, ExpectedAuthorization("/bkt/k"));
  }
}

TEST(BrumoClientWireTest, TheTransportSpeaksOnlyHttps) {
  TrapListener trap;
  auto transport = NewCurlTransport({.connectTimeout = 2s, .headerTimeout = 2s});
  auto sent = transport->Send(
      {.method = "GET", .url = "http://127.0.0.1:" + std::to_string(trap.port()) + "/k"});
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().message(), HasSubstr("Protocol \"http\" not supported"));
  EXPECT_EQ(trap.Connections(), 0);
}

// A listing page of exactly the limit is read; one byte more fails without holding it.
TEST(BrumoClientWireTest, ListingPagesLargerThanTheLimitFail) {
  const std::string head = "<ListBucketResult><Name>bkt</Name><!--";
  const std::string tail = "--></ListBucketResult>";
  for (size_t size : {kMaxListingPageBytes, kMaxListingPageBytes + 1}) {
    const std::string body = head + std::string(size - head.size() - tail.size(), 'x') + tail;
    FakeStorage server([&](size_t, const httplib::Request&, httplib::Response& response) {
      response.set_content(body, "application/xml");
    });
    TestClient test = NewTestClient(server.endpoint());
    ListObjectsInput input{.Bucket = "bkt"};
    auto page = test.client->ListObjects(&input);
    if (size == kMaxListingPageBytes) {
      ASSERT_TRUE(page) << page.error().message();
      EXPECT_EQ(page->Name, "bkt");
    } else {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().message(), "brumo: listing page larger than 16 MiB");
    }
  }
}

// A server that drips a byte now and then passes every single read's time limit; the body as a
// whole must still keep moving. A body that moves is not hit by the same limit.
TEST(BrumoClientWireTest, BodyThatBarelyMovesFailsTheRead) {
  const std::string content(256 * 1024, 'y');
  FakeStorage server([&](size_t, const httplib::Request& request, httplib::Response& response) {
    if (request.path == "/bkt/moving") {
      response.set_content(content, "text/plain");
      return;
    }
    response.set_content_provider(200, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(20ms);
      return sink.write("x", 1);
    });
  });
  TestClient test =
      NewTestClient(server.endpoint(), {WithSocketTimeout(5s), WithBodyIdleLimit(300ms, 1024)});
  GetObjectInput moving = Object("bkt", "moving");
  auto object = test.client->GetObject(&moving);
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ(ReadBody(*object->Body), content);

  GetObjectInput dripping = Object("bkt", "dripping");
  object = test.client->GetObject(&dripping);
  ASSERT_TRUE(object) << object.error().message();
  char buffer[64];
  auto first = object->Body->Read(buffer, sizeof buffer);
  ASSERT_TRUE(first) << first.error().message();
  auto body = readAll(*object->Body);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "read body of Get \"" + server.endpoint() +
                                        "/bkt/dripping\": stalled: less than 1024 bytes in 300 ms");
}

}  // namespace
}  // namespace quelt::storage_sdk::brumo
