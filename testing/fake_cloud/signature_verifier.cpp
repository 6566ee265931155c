/*
 * Recomputes a request's SDK-HMAC-SHA256 signature from what arrived and compares it with the one
 * sent. VerifySignature takes the Authorization header apart, rebuilds the canonical request from
 * method, path, query, signed headers and body hash, and signs its digest with the secret key. It
 * returns an empty string on a match, otherwise a text on the first check that failed.
 */
#include "testing/fake_cloud/signature_verifier.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>
#include <vector>

namespace quelt::testing {

namespace {

std::string hex(const unsigned char* bytes, unsigned size) {
  std::string out;
  char two[3];
  for (unsigned i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

std::string sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return hex(digest, size);
}

std::string hmac(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &size);
  return hex(digest, size);
}

std::string percentDecode(const std::string& text, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A percent sign without two hex digits after it is kept as it stands.
    if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(text[i + 1]) &&
        std::isxdigit(text[i + 2])) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (plusIsSpace && text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string percentEncode(const std::string& text) {
  std::string out;
  char three[4];
  // Unsigned, so that bytes from 0x80 up print as two hex digits and are valid arguments for
  // isalnum.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(three, sizeof three, "%%%02X", c);
      out += three;
    }
  }
  return out;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream stream(text);
  while (std::getline(stream, part, separator)) parts.push_back(part);
  // getline gives no piece after a final separator, so it is added here: "/a/" splits into "", "a"
  // and "", and joining restores the slash.
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  if (text.empty()) parts.emplace_back();
  return parts;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

}  // namespace

std::string VerifySignature(const RecordedRequest& request, const std::string& ak,
                            const std::string& sk) {
  const std::string authorization = request.Header("Authorization");
  const std::string prefix = "SDK-HMAC-SHA256 Access=";
  if (authorization.rfind(prefix, 0) != 0) return "no SDK-HMAC-SHA256 Authorization header";
  const size_t signedAt = authorization.find(", SignedHeaders=");
  const size_t signatureAt = authorization.find(", Signature=");
  if (signedAt == std::string::npos || signatureAt == std::string::npos) {
    return "malformed Authorization header";
  }
  const std::string access = authorization.substr(prefix.size(), signedAt - prefix.size());
  // 16 is the length of ", SignedHeaders=" and, below, 12 that of ", Signature=".
  const std::string signedHeaders =
      authorization.substr(signedAt + 16, signatureAt - signedAt - 16);
  const std::string signature = authorization.substr(signatureAt + 12);
  if (access != ak) return "unknown access key " + access;
  const std::string date = request.Header("X-Sdk-Date");
  // Only the length is checked; the time itself is not compared with any clock.
  if (date.size() != 16) return "missing or malformed X-Sdk-Date";

  // The service's view: every path piece decoded, then encoded the canonical way.
  std::string uri;
  // Split before decoding, so an encoded slash stays inside its piece: /v1/a%2Fb becomes
  // /v1/a%2Fb/. Decoding first makes "~" and "%7E" come out the same.
  const std::vector<std::string> pieces = split(request.path, '/');
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) uri += "/";
    uri += percentEncode(percentDecode(pieces[i], false));
  }
  if (uri.empty() || uri.back() != '/') uri += "/";

  std::vector<std::pair<std::string, std::string>> params;
  if (!request.query.empty()) {
    for (const std::string& pair : split(request.query, '&')) {
      const size_t equals = pair.find('=');
      // Without an equals sign the whole pair is the name and the value is empty.
      const std::string name = percentDecode(pair.substr(0, equals), true);
      const std::string value =
          equals == std::string::npos ? "" : percentDecode(pair.substr(equals + 1), true);
      params.emplace_back(percentEncode(name), percentEncode(value));
    }
  }
  // Sorted in encoded form, by name and then value, so the order sent does not matter: b=2&a=x+y
  // becomes a=x%20y&b=2.
  std::sort(params.begin(), params.end());
  std::string query;
  for (const auto& [name, value] : params) {
    if (!query.empty()) query += "&";
    query += name + "=" + value;
  }

  std::string headers;
  // Header lines follow the order in SignedHeaders, which is also hashed as sent, so the signer
  // has to use that same order.
  for (const std::string& name : split(signedHeaders, ';')) {
    if (name != lower(name)) return "signed header name not in lower case: " + name;
    // Needed because Header returns an empty string for an absent header, which would pass for an
    // empty value.
    if (!request.HasHeader(name)) return "signed header not sent: " + name;
    headers += name + ":" + trim(request.Header(name)) + "\n";
  }

  // `headers` already ends in a newline, so the one added here leaves a blank line before the list
  // of signed names.
  const std::string canonical = request.method + "\n" + uri + "\n" + query + "\n" + headers + "\n" +
                                signedHeaders + "\n" + sha256(request.body);
  const std::string toSign = "SDK-HMAC-SHA256\n" + date + "\n" + sha256(canonical);
  const std::string expected = hmac(sk, toSign);
  if (expected != signature) {
    // Carries the canonical text so that a failing test can be compared with what the client
    // signed.
    return "signature mismatch over canonical request:\n" + canonical;
  }
  return {};
}

}  // namespace quelt::testing
