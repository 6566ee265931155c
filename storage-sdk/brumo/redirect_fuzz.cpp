// Redirect locations and endpoints come from answers and settings: resolving and judging any bytes
// must neither crash nor hang, and a location that is followed must lead where it was judged to.
// Input: endpoint, a line feed, then the location.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "storage-sdk/brumo/endpoint.h"
#include "storage-sdk/brumo/redirect.h"
#include "storage-sdk/brumo/signer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelt::storage_sdk::brumo;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\n');
  const std::string_view endpointText = input.substr(0, split);
  const std::string_view location =
      split == std::string_view::npos ? input : input.substr(split + 1);

  auto endpoint = parseEndpoint(endpointText);
  const std::string host = endpoint ? endpoint->host : std::string("brumo.r1.example.com");
  if (endpoint && endpoint->scheme != "https") __builtin_trap();
  const RequestAddress address =
      buildRequestAddress({"https", host, endpoint ? endpoint->port : 443}, isIPv4(host), "bkt",
                          "dir/key", {{"marker", "m"}});

  auto url = followableRedirect(host, location, address.url);
  if (!url) return 0;
  // What is followed is https, and judged again from its own text it is the same target.
  if (!url->starts_with("https://")) __builtin_trap();
  auto again = resolveRedirect(*url, address.url);
  if (!again || again->url() != *url || !redirectAllowed(host, *again)) __builtin_trap();
  return 0;
}
