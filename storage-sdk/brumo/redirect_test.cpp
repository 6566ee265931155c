/*
 * Runs followableRedirect over a table of endpoint, request URL and location, and compares either
 * the URL to follow or the error text with one expected string. The rows go from references that
 * resolve, through hosts that are allowed and hosts that are refused, to malformed locations, and
 * end with endpoints that are addresses or have few labels. No network is involved, because the
 * code under test only works on strings.
 */
#include "storage-sdk/brumo/redirect.h"

#include <gtest/gtest.h>

namespace quelt::storage_sdk::brumo {
namespace {

// One row of the table. endpointHost decides what is allowed, while requestUrl only supplies the
// parts that a relative location leaves out.
struct Case {
  std::string endpointHost;
  std::string requestUrl;
  std::string location;
  std::string expected;  // the URL to follow, or the error text
};

// The refused host follows this prefix, with its scheme in front when that is not https, so a row
// also pins which host was parsed out of the location.
constexpr const char* kRefused = "brumo: redirect to another host refused: ";
constexpr const char* kInvalid = "brumo: invalid redirect location";

// Covers the host rules at their edges. "evilr1.example.com" ends with the parent domain's text
// but not at a label boundary, and "r1.example.com" is the parent itself; both must be refused.
TEST(RedirectTest, FollowsOnlyHttpsToTheStorageHosts) {
  // Four labels leave the parent "r1.example.com", which still has a dot, so hosts beside the
  // endpoint are allowed. The short endpoints at the end of the table take the other branch.
  const std::string named = "brumo.r1.example.com";
  // The port, folder and query show what each reference keeps: "/moved/k" keeps only scheme and
  // authority, "other" also keeps "/dir/", and "?y=2" keeps all of "/dir/obj" but replaces the
  // query.
  const std::string request = "https://bkt.brumo.r1.example.com:443/dir/obj?x=1";
  const Case cases[] = {
      // References resolve against the request.
      {named, request, "/moved/k", "https://bkt.brumo.r1.example.com:443/moved/k"},
      {named, request, "other", "https://bkt.brumo.r1.example.com:443/dir/other"},
      {named, request, "?y=2", "https://bkt.brumo.r1.example.com:443/dir/obj?y=2"},
      {named, request, " /k#part ", "https://bkt.brumo.r1.example.com:443/k"},
      // The endpoint's host, hosts under it and under its parent domain, any port.
      {named, request, "https://brumo.r1.example.com:8443/k",
       "https://brumo.r1.example.com:8443/k"},
      {named, request, "HTTPS://Sibling.R1.Example.COM/k", "https://sibling.r1.example.com/k"},
      {named, request, "https://a.b.r1.example.com", "https://a.b.r1.example.com/"},
      {named, request, "https://bkt.brumo.r1.example.com/ü?q",
       "https://bkt.brumo.r1.example.com/%C3%BC?q"},
      {named, request, "https://bkt.brumo.r1.example.com:/k", "https://bkt.brumo.r1.example.com/k"},
      // Anything else is refused, named by its host.
      {named, request, "https://evil.example.com/k", std::string(kRefused) + "evil.example.com"},
      {named, request, "https://r1.example.com/k", std::string(kRefused) + "r1.example.com"},
      {named, request, "https://bkt.brumo.r2.example.com/k",
       std::string(kRefused) + "bkt.brumo.r2.example.com"},
      {named, request, "https://evilr1.example.com/k",
       std::string(kRefused) + "evilr1.example.com"},
      {named, request, "https://r1.example.com.evil.net/",
       std::string(kRefused) + "r1.example.com.evil.net"},
      {named, request, "//evil.example.com/k", std::string(kRefused) + "evil.example.com"},
      {named, request, "https://brumo.r1.example.com@evil.example.com/",
       std::string(kRefused) + "evil.example.com"},
      {named, request, "https://user@brumo.r1.example.com/",
       std::string(kRefused) + "brumo.r1.example.com"},
      {named, request, "http://brumo.r1.example.com/k",
       std::string(kRefused) + "http://brumo.r1.example.com"},
      {named, request, "gopher://127.0.0.1:18098/_x", std::string(kRefused) + "gopher://127.0.0.1"},
      {named, request, "https://127.0.0.1/k", std::string(kRefused) + "127.0.0.1"},
      {named, request, "https://4.r1.example.1/k", std::string(kRefused) + "4.r1.example.1"},
      {named, request, "https://[::1]:443/k", std::string(kRefused) + "[::1]"},
      // Locations that are not a URL we can follow safely.
      {named, request, "https:///k", kInvalid},
      {named, request, "https://exa mple.com/", kInvalid},
      {named, request, "https://evil.example.com\\@brumo.r1.example.com/", kInvalid},
      {named, request, "https://bkt.brumo.r1.example.com:99999/", kInvalid},
      {named, request, "https://bkt.brumo.r1.example.com:0/", kInvalid},
      {named, request, "https://bkt.brumo.r1.example.com:x/", kInvalid},
      {named, request, "https://%65vil.com/", kInvalid},
      {named, request, "https://a..r1.example.com/", kInvalid},
      {named, request, "https://[::1/", kInvalid},
      {named, request, "mailto:ops@example.com", kInvalid},
      {named, request, "https:/k\n", kInvalid},
      // An IP address endpoint allows only itself, on any port.
      {"127.0.0.1", "https://127.0.0.1:9000/bkt/k", "https://127.0.0.1:9001/x",
       "https://127.0.0.1:9001/x"},
      {"127.0.0.1", "https://127.0.0.1:9000/bkt/k", "/x", "https://127.0.0.1:9000/x"},
      {"127.0.0.1", "https://127.0.0.1:9000/bkt/k", "https://localhost:9000/x",
       std::string(kRefused) + "localhost"},
      {"127.0.0.1", "https://127.0.0.1:9000/bkt/k", "https://127.1/x",
       std::string(kRefused) + "127.1"},
      {"127.0.0.1", "https://127.0.0.1:9000/bkt/k", "https://0x7f.0.0.1/x",
       std::string(kRefused) + "0x7f.0.0.1"},
      // A two-label endpoint never opens its top-level domain.
      {"storage.example", "https://bkt.storage.example:443/k", "https://bkt.storage.example/k2",
       "https://bkt.storage.example/k2"},
      {"storage.example", "https://bkt.storage.example:443/k", "https://other.example/k",
       std::string(kRefused) + "other.example"},
      {"localhost", "https://bkt.localhost:443/k", "https://other/k",
       std::string(kRefused) + "other"},
  };
  // The check does not stop the loop, so one run reports every failing row.
  for (const auto& c : cases) {
    auto url = followableRedirect(c.endpointHost, c.location, c.requestUrl);
    // Comparing the message on failure means that an unexpected refusal prints its reason instead
    // of just a missing URL.
    EXPECT_EQ(url ? *url : url.error().message(), c.expected)
        << c.endpointHost << " <- " << c.location;
  }
}

}  // namespace
}  // namespace quelt::storage_sdk::brumo
