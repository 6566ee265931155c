// What every transport built on the libcurl core keeps, checked against each of them: the SQL
// service's signed HTTP client and the object storage transport.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "cloud-sdk/core/http_client.h"
#include "storage-sdk/brumo/transport.h"
#include "testing/fake_cloud/fake_service.h"
#include "testing/scoped_env.h"
#include "testing/test_pki.h"
#include "testing/trap_listener.h"

namespace quelt::net {
namespace {

using ::quelt::testing::FakeService;
using ::quelt::testing::Reply;
using ::quelt::testing::ScopedEnv;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string body;
};

// Each user behind one face: a GET of endpoint + path, trusting `caFile` (empty: whatever the
// environment names). Time limits are short so that a fault fails rather than hangs.
class CloudSdkUser {
 public:
  // Becomes part of the test's name through UserNames.
  static constexpr const char* kName = "CloudSdk";
  explicit CloudSdkUser(std::string caFile) : client_(Config(std::move(caFile))) {}

  Result<Answer> Get(const std::string& endpoint, const std::string& path,
                     const Context& context = Context::Background()) {
    // A failure can surface here or when the body is fetched below; both come back as the one
    // Result, so the cases need not know at which stage a request ended.
    auto response =
        client_.SyncInvokeHttp({.endpoint = endpoint, .path = path, .method = "GET"}, context);
    if (!response) return Fail(response.error());
    auto body = response->GetBodyBytes();
    if (!body) return Fail(body.error());
    return Answer{response->GetStatusCode(), *body};
  }

 private:
  // Static because it runs in the constructor's initialiser, before the client exists.
  static cloud_sdk::core::HttpConfig Config(std::string caFile) {
    cloud_sdk::core::HttpConfig config;
    config.Timeout = 5s;
    config.CaFile = std::move(caFile);
    return config;
  }

  const cloud_sdk::core::DefaultHttpClient client_;
};

class StorageUser {
 public:
  static constexpr const char* kName = "Storage";
  explicit StorageUser(std::string caFile)
      : transport_(storage_sdk::brumo::NewCurlTransport(
            {.connectTimeout = 5s, .headerTimeout = 5s, .caFile = std::move(caFile)})) {}

  Result<Answer> Get(const std::string& endpoint, const std::string& path,
                     const Context& context = Context::Background()) {
    // The context travels inside the request here, whereas the other user passes it as a separate
    // argument.
    auto response = transport_->Send({.method = "GET", .url = endpoint + path, .context = context});
    if (!response) return Fail(response.error());
    // Send hands over a body still to be read. Draining it inside Get gives the cases a complete
    // answer and leaves no transfer open when the next request starts.
    auto body = storage_sdk::brumo::readAll(*response->body);
    if (!body) return Fail(body.error());
    return Answer{response->statusCode, *body};
  }

 private:
  const std::unique_ptr<storage_sdk::brumo::Transport> transport_;
};

// A certificate authority that signed nothing the test services present.
const ::quelt::testing::TestPki& UnknownCa() {
  // Made once and shared by the cases of both users, since a test needs only some authority that
  // differs from the service's.
  static const ::quelt::testing::TestPki pki = ::quelt::testing::MakeTestPki();
  return pki;
}

// The test CA as a folder of hashed certificates, the form SSL_CERT_DIR names.
std::string HashedCaDir() {
  // The static runs this once per process. A second run would throw, because copy_file refuses a
  // target that already exists.
  static const std::string dir = [] {
    const auto& pki = ::quelt::testing::SharedTestPki();
    const std::string folder = pki.dir + "/hashed";
    std::filesystem::create_directories(folder);
    FILE* file = std::fopen(pki.ca_file.c_str(), "r");
    EXPECT_NE(file, nullptr);
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    EXPECT_NE(cert, nullptr);
    // OpenSSL finds an authority in a folder by file name: the hash of the subject as eight hex
    // digits, then a counter. A hash of 0x1a2b3c gives 001a2b3c.0; under another name the
    // certificate would not be found.
    const std::string link = fmt::format("{}/{:08x}.0", folder, X509_subject_name_hash(cert));
    X509_free(cert);
    std::filesystem::copy_file(pki.ca_file, link);
    return folder;
  }();
  return dir;
}

template <typename User>
class TransportContractTest : public ::testing::Test {
 protected:
  // Accepted connections, counted by the client ports the requests came from.
  size_t Connections() const {
    // Requests on one kept connection share a client port, so three requests from port 40000 count
    // as one connection, and three from different ports as three.
    std::set<int> ports;
    for (const auto& request : service_.Requests()) ports.insert(request.remotePort);
    return ports.size();
  }

  // A new service for each test, so the request counts start at zero.
  FakeService service_{[](const auto&) { return Reply{200, "ok", "text/plain"}; }};
  // Neither is read unless a case sets it.
  ScopedEnv certFile_{"SSL_CERT_FILE", nullptr};
  ScopedEnv certDir_{"SSL_CERT_DIR", nullptr};
};

// GoogleTest asks this for the suffix of each typed suite, giving TransportContractTest/Storage
// instead of a bare index.
struct UserNames {
  template <typename User>
  static std::string GetName(int) {
    return User::kName;
  }
};

using Users = ::testing::Types<CloudSdkUser, StorageUser>;
TYPED_TEST_SUITE(TransportContractTest, Users, UserNames);

TYPED_TEST(TransportContractTest, ProxyVariablesAreIgnored) {
  ::quelt::testing::TrapListener proxy;
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Both spellings are set, so that neither one can slip through; the address is a listener that
  // only counts who connects.
  ScopedEnv https("https_proxy", address), httpsUpper("HTTPS_PROXY", address);
  ScopedEnv all("all_proxy", address), allUpper("ALL_PROXY", address);
  ScopedEnv no("no_proxy", nullptr), noUpper("NO_PROXY", nullptr);

  TypeParam user(FakeService::CaFile());
  auto answer = user.Get(this->service_.Endpoint(), "/direct");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "ok");
  // Together the two counts prove the route: the service saw the request and the proxy saw no
  // connection at all.
  EXPECT_EQ(this->service_.Requests().size(), 1u);
  EXPECT_EQ(proxy.Connections(), 0);
}

TYPED_TEST(TransportContractTest, ACertificateFromAnUnknownAuthorityIsRefused) {
  struct Case {
    const char* name;
    std::string caFile;
    std::string environment;  // SSL_CERT_FILE; empty: unset
  };
  // The third case gives the environment the right authority: the request must still fail, as the
  // configured file wins. The last sets neither, which leaves the host's own bundles, and those do
  // not know the test CA.
  const Case cases[] = {
      {"configured", UnknownCa().ca_file, ""},
      {"from SSL_CERT_FILE", "", UnknownCa().ca_file},
      {"configured, over the environment's", UnknownCa().ca_file, FakeService::CaFile()},
      {"the platform's roots", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty string stands for unset in the table, so it is turned into nullptr rather than set
    // as an empty variable.
    ScopedEnv environment("SSL_CERT_FILE", c.environment.empty() ? nullptr : c.environment.c_str());
    TypeParam user(c.caFile);
    auto answer = user.Get(this->service_.Endpoint(), "/secret");
    ASSERT_FALSE(answer) << answer->body;
    EXPECT_THAT(answer.error().message(), HasSubstr("certificate"));
  }
  // Checked once for all cases: the handshake failed each time, so not even the path /secret
  // reached the server.
  EXPECT_TRUE(this->service_.Requests().empty());
}

TYPED_TEST(TransportContractTest, TheEnvironmentsAuthorityIsTrusted) {
  const std::pair<const char*, std::string> cases[] = {
      {"SSL_CERT_FILE", FakeService::CaFile()},
      {"SSL_CERT_DIR", HashedCaDir()},
  };
  // One variable is set per round while the fixture keeps the other unset, so each has to be
  // enough by itself.
  for (const auto& [variable, value] : cases) {
    SCOPED_TRACE(variable);
    ScopedEnv environment(variable, value);
    TypeParam user("");
    auto answer = user.Get(this->service_.Endpoint(), "/trusted");
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->body, "ok");
  }
}

// A server that accepts and never answers: the request's context ends it, not the transport's
// own time limits (5 s here), and the failure says why.
TYPED_TEST(TransportContractTest, AnEndedContextStopsARequestInFlight) {
  ::quelt::testing::TrapListener silent;
  // The scheme is https, so the client waits inside the TLS handshake for an answer that does not
  // come.
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(silent.port());
  TypeParam user(FakeService::CaFile());

  std::thread canceller;
  // Each context is made as its request starts.
  const std::pair<std::function<Context()>, const char*> cases[] = {
      {[&] {
         // The thread cancels its own copy of the context, which must end the request holding the
         // other copy.
         const Context cancelled = Context::Background().WithCancel();
         canceller = std::thread([cancelled] {
           std::this_thread::sleep_for(100ms);
           cancelled.Cancel();
         });
         return cancelled;
       },
       "context canceled"},
      {[] {
         return Context::Background().WithDeadline(Context::Clock::now() + 100ms,
                                                   "query timed out");
       },
       "query timed out"},
      {[] {
         // Ended before the request starts, so the transport must notice without waiting for any
         // network event.
         const Context ended = Context::Background().WithCancel();
         ended.Cancel();
         return ended;
       },
       "context canceled"},
  };
  for (const auto& [make, cause] : cases) {
    SCOPED_TRACE(cause);
    // Calling make() here starts the 100 ms with the request; contexts built along with the table
    // would be partly or wholly used up by the earlier rounds.
    auto answer = user.Get(endpoint, "/never", make());
    ASSERT_FALSE(answer) << answer->body;
    EXPECT_THAT(answer.error().message(), HasSubstr("/never"));
    // The cause must close the message, as in "...: query timed out", so that a user sees why the
    // request stopped rather than a general libcurl error.
    EXPECT_THAT(answer.error().message(), ::testing::EndsWith(std::string(": ") + cause));
  }
  // Started by the first case; a std::thread must be joined before it is destroyed.
  canceller.join();
}

TYPED_TEST(TransportContractTest, RequestsReuseTheConnection) {
  TypeParam user(FakeService::CaFile());
  // One after another, since a connection can be reused only once the request before it has
  // finished.
  for (int i = 0; i < 3; ++i) {
    auto answer = user.Get(this->service_.Endpoint(), "/again");
    ASSERT_TRUE(answer) << answer.error().message();
  }
  EXPECT_EQ(this->service_.Requests().size(), 3u);
  EXPECT_EQ(this->Connections(), 1u);
}

}  // namespace
}  // namespace quelt::net
