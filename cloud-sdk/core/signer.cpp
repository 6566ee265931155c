/*
 * Signs a request with HMAC-SHA256 over a canonical text of its method, path, query, headers and
 * body hash. Sign settles the content hash and date headers first, because the header list and
 * canonical request are built from the request as it then stands. The hash of that text, joined
 * with the algorithm name and date, is what gets signed. The helpers fix order, letter case and
 * encoding, so that equal requests give equal text.
 */
#include "cloud-sdk/core/signer.h"

#include <algorithm>
#include <array>
#include <ctime>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "common/text.h"
#include "common/time_text.h"

namespace quelt::cloud_sdk::core {

namespace {

std::string hexLower(const unsigned char* data, size_t size) {
  std::string out;
  out.reserve(size * 2);
  AppendHex(out, data, size, /*upper=*/false);
  return out;
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hexLower(digest, sizeof digest);
}

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &size);
  // HMAC reports the digest length through size; the buffer is larger, as it has room for the
  // longest digest OpenSSL supports.
  return hexLower(digest, size);
}

// Encodes the path segment by segment, so the separating slashes stay as they are, and makes the
// result end in one slash. "/v1/jobs" is cut into "", "v1" and "jobs" and then closed with "/"; an
// empty path gives "/".
std::string canonicalURI(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    out += PercentEncode(
        path.substr(start, slash == std::string_view::npos ? slash : slash - start), IsUnreserved);
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out;
}

std::string canonicalQueryString(const std::map<std::string, QueryParam>& params) {
  // Gathering before writing merges values that reach the same name by different routes. A plain
  // a=1 and a map holding a=2 come out as a=1&a=2.
  std::map<std::string, std::vector<std::string>> gathered;  // sorted by name, byte order
  for (const auto& [name, param] : params) {
    if (const auto* one = std::get_if<std::string>(&param)) {
      gathered[name].push_back(*one);
    } else if (const auto* list = std::get_if<std::vector<std::string>>(&param)) {
      auto& values = gathered[name];
      // An empty list leaves a name without values, which writes nothing.
      values.insert(values.end(), list->begin(), list->end());
    } else {
      // The parameter's own name is dropped; the map's keys serve as names.
      for (const auto& [key, value] : std::get<std::map<std::string, std::string>>(param)) {
        gathered[key].push_back(value);
      }
    }
  }
  std::string out;
  for (auto& [name, values] : gathered) {
    // Sorted as raw text, before encoding, so the order given in the list does not affect the
    // signature.
    std::sort(values.begin(), values.end());
    for (const auto& value : values) {
      if (!out.empty()) out.push_back('&');
      out += PercentEncode(name, IsUnreserved);
      out.push_back('=');
      out += PercentEncode(value, IsUnreserved);
    }
  }
  return out;
}

std::vector<std::string> extractSignedHeaders(const std::map<std::string, std::string>& headers) {
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) {
    std::string lower = ToLower(name);
    // These headers are left out of the signature, so changing them later does not invalidate it.
    if (lower.starts_with("content-type") || name.find('_') != std::string::npos) continue;
    names.push_back(std::move(lower));
  }
  // The map sorted the names with their original case, where "X-B" comes before "a"; after
  // lowering they must be sorted again.
  std::sort(names.begin(), names.end());
  return names;
}

// Writes one "name:value" line per value in the order of signedHeaders, which must hold lower-case
// names to match the keys built here. A listed name without a header adds no line.
std::string canonicalHeaders(const std::map<std::string, std::string>& headers,
                             const std::vector<std::string>& signedHeaders) {
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& [name, value] : headers) byName[ToLower(name)].push_back(value);
  std::string out;
  for (const auto& name : signedHeaders) {
    auto& values = byName[name];
    std::sort(values.begin(), values.end());
    for (const auto& value : values) {
      out += name;
      out.push_back(':');
      out += TrimSpace(value);
      out.push_back('\n');
    }
  }
  return out;
}

namespace {

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out.push_back(';');
    out += name;
  }
  return out;
}

Result<std::string> getContentHash(const DefaultHttpRequest& request) {
  // A hash already in the headers is used as it stands, which is how the unsigned marker set by
  // Sign gets into the canonical text.
  if (auto found = request.headerParams.find(std::string(kHeaderContentSha256));
      found != request.headerParams.end()) {
    return found->second;
  }
  auto body = GetBodyToBytes(request);
  if (!body) return Fail(body.error());
  // Hashes the bytes GetBodyToBytes gives, including the line feed after a JSON record, so the
  // body sent must be those same bytes. Without a body this is the hash of empty input.
  return sha256Hex(*body);
}

}  // namespace

// Reads the path as it stands, so its placeholders must be filled beforehand. The endpoint is not
// part of the text.
Result<std::string> canonicalRequest(const DefaultHttpRequest& request,
                                     const std::vector<std::string>& signedHeaders) {
  auto hash = getContentHash(request);
  if (!hash) return Fail(hash.error());
  // The header block already ends in a line feed, so the one added here leaves an empty line
  // before the list of names.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, canonicalURI(request.path),
                     canonicalQueryString(request.queryParams),
                     canonicalHeaders(request.headerParams, signedHeaders),
                     joinNames(signedHeaders), *hash);
}

std::string stringToSign(std::string_view canonicalRequest, std::string_view date) {
  return fmt::format("{}\n{}\n{}", kSdkHmacSha256, date, sha256Hex(canonicalRequest));
}

Result<std::map<std::string, std::string>> Signer::Sign(
    DefaultHttpRequest& request, std::string_view ak, std::string_view sk,
    std::chrono::system_clock::time_point now) const {
  // Both checks come before the request is touched, so missing credentials leave it unchanged.
  if (ak.empty()) return Fail("ak is required in credentials");
  if (sk.empty()) return Fail("sk is required in credentials");

  // processContentHeader: only a JSON or BSON payload is hashed; anything else is sent unsigned.
  if (auto type = request.headerParams.find("Content-Type");
      type != request.headerParams.end() &&
      type->second.find("application/json") == std::string::npos &&
      type->second.find("application/bson") == std::string::npos) {
    // Replaces any hash the caller had set. A request without a Content-Type does not come here
    // and has its body hashed.
    request.headerParams[std::string(kHeaderContentSha256)] = "UNSIGNED-PAYLOAD";
  }

  // extractTime: a caller-supplied, well-formed date wins over the clock.
  std::chrono::system_clock::time_point instant = now;
  if (auto date = request.headerParams.find(std::string(kHeaderXDate));
      date != request.headerParams.end() && !date->second.empty()) {
    // A date that does not parse is ignored and the passed-in time stays in use.
    if (auto parsed = ParseCompactUtc(date->second)) instant = *parsed;
  }
  const std::string dateText = FormatCompactUtc(instant);
  // Must be stored before the signed headers are collected, so that the date is covered by the
  // signature.
  request.headerParams[std::string(kHeaderXDate)] = dateText;

  const std::vector<std::string> signedHeaders = extractSignedHeaders(request.headerParams);
  auto canonical = canonicalRequest(request, signedHeaders);
  if (!canonical) return Fail(canonical.error());
  // The same dateText goes into the header, the string to sign and the result; a difference
  // between them would make the signature fail to verify.
  const std::string signature = hmacSha256Hex(sk, stringToSign(*canonical, dateText));
  // Returns the headers for the caller to apply; the authorization value is not written into the
  // request here.
  return std::map<std::string, std::string>{
      {std::string(kHeaderXDate), dateText},
      {std::string(kHeaderAuthorization),
       fmt::format("{} Access={}, SignedHeaders={}, Signature={}", kSdkHmacSha256, ak,
                   joinNames(signedHeaders), signature)},
  };
}

}  // namespace quelt::cloud_sdk::core
