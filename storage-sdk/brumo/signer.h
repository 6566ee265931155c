// Addressing and version-2 signing of object storage requests: how a bucket, an object key and
// query parameters become a request URL and a canonical resource, and how the string to sign and
// the "Authorization" value are made from them. Pure functions: no I/O and no shared state.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelt::storage_sdk::brumo {

// Scheme, host and port of the normalised endpoint.
struct urlHolder {
  std::string scheme;  // "https" or "http"
  std::string host;
  int port = 443;
};

// Request headers in the order they were added; names keep their letter case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Query-component escaping: ASCII letters, digits, "-", "_", "." and "~" stay, a space becomes
// "+", every other byte "%XX" with upper-case hex digits.
std::string queryEscape(std::string_view text);

// Object key escaping: code point by code point, "/" stays and a space becomes "%20"; everything
// else as in queryEscape. Invalid UTF-8 bytes are escaped as U+FFFD.
std::string escapeKey(std::string_view key);

// Query-component decoding ("+" is a space); fails on a malformed "%" sequence.
bool queryUnescape(std::string_view text, std::string* out);

// True when `name`, lower-cased, is one of the sub-resource names or starts with "x-amz-".
bool isSubResource(std::string_view name);

// True for four dot-separated decimal numbers of at most three digits, each 0 to 255.
bool isIPv4(std::string_view host);

struct RequestAddress {
  std::string url;                // absolute request URL, port always written
  std::string canonicalResource;  // what the signature covers
};

// The URL and canonical resource of a request for `bucket`, `key` (may be empty) and `params`
// (names are trimmed; map order is ascending byte order).
RequestAddress buildRequestAddress(const urlHolder& endpoint, bool pathStyle,
                                   std::string_view bucket, std::string_view key,
                                   const std::map<std::string, std::string>& params);

// The version-2 string to sign for `method`, the request's headers and canonical resource.
std::string stringToSign(std::string_view method, const HeaderList& headers,
                         std::string_view canonicalResource);

// "AWS " + accessKey + ":" + Base64(HMAC-SHA1(secretKey, stringToSign)).
std::string authorizationV2(std::string_view accessKey, std::string_view secretKey,
                            std::string_view stringToSign);

}  // namespace quelt::storage_sdk::brumo
