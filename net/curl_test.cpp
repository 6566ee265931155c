/*
 * Checks the handle pool, the CA lookup, the secure options and the response head parser. The pool
 * tests send nothing: they follow handles through Take and Return, by address and by a mark left
 * in the options. The test of the secure options goes through Perform, which makes a fresh handle
 * for each call, so no connection or option carries over between expectations. A listener that
 * counts connections shows whether a refused clear-text request ever left.
 */
#include "net/curl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "testing/fake_cloud/fake_service.h"
#include "testing/scoped_env.h"
#include "testing/trap_listener.h"

namespace quelt::net {
namespace {

using ::quelt::testing::FakeService;
using ::quelt::testing::Reply;
using ::quelt::testing::ScopedEnv;
using ::quelt::testing::TrapListener;

TEST(HandlePoolTest, HandsBackIdleHandlesResetUpToTheBound) {
  HandlePool<EasyHandle> pool(1);
  int marker = 0;
  CURL* kept = nullptr;
  {
    auto first = pool.Take();
    auto second = pool.Take();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->get(), second->get());
    kept = first->get();
    // CURLOPT_PRIVATE does not affect a transfer and can be read back, so it shows whether Return
    // really cleared the options.
    curl_easy_setopt(kept, CURLOPT_PRIVATE, &marker);
    first.Return();
    EXPECT_FALSE(first);
    EXPECT_EQ(pool.IdleCount(), 1u);
  }  // the second goes back past the bound and is freed
  EXPECT_EQ(pool.IdleCount(), 1u);

  auto again = pool.Take();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), kept);
  // Starts out non-null, so a getinfo call that wrote nothing would fail the check below.
  void* priv = &marker;
  curl_easy_getinfo(again->get(), CURLINFO_PRIVATE, &priv);
  EXPECT_EQ(priv, nullptr) << "the options of the last transfer were kept";
  EXPECT_EQ(pool.IdleCount(), 0u);
}

// A storage body may be read to its end after its transport, and the pool with it, is gone.
TEST(HandlePoolTest, ALeaseOutlivesItsPool) {
  auto pool = std::make_unique<HandlePool<MultiEasyHandle>>(4);
  auto lease = pool->Take();
  ASSERT_TRUE(lease);
  // Attached, so that Return meets a transfer still under way and must take the easy handle off
  // its multi handle first.
  ASSERT_TRUE(lease->Attach());
  pool.reset();
  lease.Return();  // detached, reset and freed with the idle list: nothing leaks
  EXPECT_FALSE(lease);
}

TEST(TrustedCaTest, TheEnvironmentServesOnlyWhenNothingIsConfigured) {
  ScopedEnv file("SSL_CERT_FILE", "/env/ca.pem");
  ScopedEnv dir("SSL_CERT_DIR", "/env/certs");
  struct Case {
    std::string file, dir, wantFile, wantDir;
  };
  // One configured part shuts out both variables: with only /own/ca.pem given, the folder stays
  // empty instead of becoming /env/certs, which would add authorities the configuration did not
  // name.
  const Case cases[] = {
      {"", "", "/env/ca.pem", "/env/certs"},
      {"/own/ca.pem", "", "/own/ca.pem", ""},
      {"", "/own/certs", "", "/own/certs"},
      {"/own/ca.pem", "/own/certs", "/own/ca.pem", "/own/certs"},
  };
  for (const auto& c : cases) {
    const CaLocation ca = TrustedCa(c.file, c.dir);
    EXPECT_EQ(ca.file, c.wantFile) << c.file << "|" << c.dir;
    EXPECT_EQ(ca.dir, c.wantDir) << c.file << "|" << c.dir;
  }
}

// One transfer on a bare handle with the secure defaults and the test CA; `extra` adds what a
// transport would.
CURLcode Perform(const std::string& url, const std::function<void(CURL*)>& extra = {}) {
  EasyHandle handle;
  EXPECT_TRUE(handle);
  EXPECT_TRUE(ApplySecureDefaults(handle.get(), TrustedCa(FakeService::CaFile(), "")));
  curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT_MS, 5000L);
  // Takes the whole chunk and drops it; a smaller count would end the transfer with
  // CURLE_WRITE_ERROR. The plus makes the lambda a plain function pointer, as a variadic call
  // needs.
  curl_easy_setopt(
      handle.get(), CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  if (extra) extra(handle.get());
  return curl_easy_perform(handle.get());
}

TEST(SecureDefaultsTest, OnlyVerifiedHttpsLeavesTheHandle) {
  TrapListener trap;
  const std::string clear = "http://127.0.0.1:" + std::to_string(trap.port()) + "/k";
  FakeService service([&](const auto& request) {
    if (request.path == "/redirect") return Reply{302, "", "text/plain", {{"Location", clear}}};
    return Reply{200, "ok", "text/plain"};
  });
  const std::string pinned = "elsewhere.example.test:" + std::to_string(service.Port());

  EXPECT_EQ(Perform(service.Endpoint() + "/ok"), CURLE_OK);
  // Refused for its scheme before any connection is made, hence the zero expected of the trap
  // below.
  EXPECT_EQ(Perform(clear), CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(Perform(service.Endpoint() + "/redirect",
                    [](CURL* handle) { curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L); }),
            CURLE_UNSUPPORTED_PROTOCOL);
  // A certificate of the trusted CA, for other names than the one asked for.
  HeaderList resolve;
  // The entry reads host:port:address, so the name leads to the local service without DNS, and
  // only the host name check is left to fail.
  ASSERT_TRUE(resolve.Append(pinned + ":127.0.0.1"));
  EXPECT_EQ(
      Perform("https://" + pinned + "/ok",
              [&](CURL* handle) { curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve.get()); }),
      CURLE_PEER_FAILED_VERIFICATION);

  EXPECT_EQ(trap.Connections(), 0);
  // Just /ok and /redirect arrived: the call with the wrong name broke off in the handshake,
  // before its request was written.
  ASSERT_EQ(service.Requests().size(), 2u);
  EXPECT_EQ(service.Requests()[1].path, "/redirect");
}

TEST(ParseHeadLineTest, SortsTheLinesOfAResponseHead) {
  using Kind = HeadLine::Kind;
  struct Case {
    std::string line;
    Kind kind;
    std::string text, name, value;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n", Kind::kStatus, "HTTP/1.1 200 OK", "", ""},
      {"HTTP/2 204\r\n", Kind::kStatus, "HTTP/2 204", "", ""},
      {"\r\n", Kind::kEnd, "", "", ""},
      {"ETag: \t\"e1\" \t\r\n", Kind::kField, "ETag: \t\"e1\" \t", "ETag", "\"e1\""},
      {"Location:https://h:1/a\n", Kind::kField, "Location:https://h:1/a", "Location",
       "https://h:1/a"},
      {"X-Empty:\r\n", Kind::kField, "X-Empty:", "X-Empty", ""},
      {"no colon here\r\n", Kind::kOther, "no colon here", "", ""},
  };
  for (const auto& c : cases) {
    // The result holds views, so the line they point into must outlive the checks; here the table
    // owns it.
    const HeadLine line = ParseHeadLine(c.line);
    EXPECT_EQ(line.kind, c.kind) << c.line;
    EXPECT_EQ(line.text, c.text) << c.line;
    EXPECT_EQ(line.name, c.name) << c.line;
    EXPECT_EQ(line.value, c.value) << c.line;
  }
}

}  // namespace
}  // namespace quelt::net
