// Request signing with "HmacSHA256" ("SDK-HMAC-SHA256" on the wire). The service recomputes the
// signature from the request it receives, so every canonical form below is part of the wire
// contract and must come out byte for byte. The secret key is only ever an HMAC key here.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud-sdk/core/request.h"
#include "common/result.h"

namespace quelt::cloud_sdk::core {

inline constexpr std::string_view kSdkHmacSha256 = "SDK-HMAC-SHA256";
inline constexpr std::string_view kHeaderXDate = "X-Sdk-Date";
inline constexpr std::string_view kHeaderAuthorization = "Authorization";
inline constexpr std::string_view kHeaderContentSha256 = "X-Sdk-Content-Sha256";

// Stateless; one value may sign for any number of threads.
class Signer {
 public:
  // Adds "X-Sdk-Date" (and, for a non-JSON content type, "X-Sdk-Content-Sha256") to the request
  // and returns the headers to add: "X-Sdk-Date" and "Authorization". The signing instant is a
  // well-formed "X-Sdk-Date" already on the request, else `now`.
  Result<std::map<std::string, std::string>> Sign(DefaultHttpRequest& request, std::string_view ak,
                                                  std::string_view sk,
                                                  std::chrono::system_clock::time_point now) const;
  Result<std::map<std::string, std::string>> Sign(DefaultHttpRequest& request, std::string_view ak,
                                                  std::string_view sk) const {
    return Sign(request, ak, sk, std::chrono::system_clock::now());
  }
};

// The pieces of the signature, exposed so tests can pin each canonical form on its own.

// Keeps A-Z a-z 0-9 - _ . ~; every other byte becomes %XX (upper-case hex).
std::string escape(std::string_view text);
// Each "/"-separated piece escaped, ending in "/".
std::string canonicalURI(std::string_view path);
std::string canonicalQueryString(const std::map<std::string, QueryParam>& params);
// Lower-cased header names, without "content-type*" and names holding "_", sorted.
std::vector<std::string> extractSignedHeaders(const std::map<std::string, std::string>& headers);
std::string canonicalHeaders(const std::map<std::string, std::string>& headers,
                             const std::vector<std::string>& signedHeaders);
Result<std::string> canonicalRequest(const DefaultHttpRequest& request,
                                     const std::vector<std::string>& signedHeaders);
std::string stringToSign(std::string_view canonicalRequest, std::string_view date);

// Lower-case hex SHA-256 of the bytes, and HMAC-SHA256 keyed with `key` as it is.
std::string sha256Hex(std::string_view data);
std::string hmacSha256Hex(std::string_view key, std::string_view data);

}  // namespace quelt::cloud_sdk::core
