/*
 * Builds the URL of a storage request and its version-2 signature. buildRequestAddress yields both
 * the URL and the canonical resource; the resource goes into stringToSign with the method and
 * headers, and authorizationV2 turns that text into the Authorization value. The server recomputes
 * the same text from what it receives, so a change in escaping, order or line feeds on one side
 * alone makes it reject the signature. The functions share nothing but a constant table.
 */
#include "storage-sdk/brumo/signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "common/text.h"

namespace quelt::storage_sdk::brumo {
namespace {

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one.
size_t utf8Length(std::string_view text) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // Reads the first byte at once, so the text must not be empty; escapeKey calls this only with
  // bytes left.
  const unsigned char c = b(0);
  size_t n;
  uint32_t min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < n) return 0;
  // The mask keeps the lead byte's payload: 5 bits for n = 2, 4 for 3 and 3 for 4. For "ü", 0xC3
  // 0xBC, it gives 3, and the loop makes (3 << 6) | 0x3C = 0xFC.
  uint32_t cp = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Refuses overlong forms, such as 0xC0 0xAF, which would decode to "/" (0x2F, below 0x80), as
  // well as surrogates and values past the Unicode range.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Query parameters that are part of the signed resource. Entries must be lower-case, because
// isSubResource lowers the name before it searches. The size must match the list: a larger one
// would add empty entries, which match an empty name.
constexpr std::array<std::string_view, 46> kSubResources = {
    "acl",
    "backtosource",
    "metadata",
    "policy",
    "torrent",
    "logging",
    "location",
    "storageinfo",
    "quota",
    "storageclass",
    "storagepolicy",
    "requestpayment",
    "versions",
    "versioning",
    "versionid",
    "uploads",
    "uploadid",
    "partnumber",
    "website",
    "notification",
    "lifecycle",
    "deletebucket",
    "delete",
    "cors",
    "restore",
    "encryption",
    "tagging",
    "append",
    "modify",
    "position",
    "replication",
    "response-content-type",
    "response-content-language",
    "response-expires",
    "response-cache-control",
    "response-content-disposition",
    "response-content-encoding",
    "x-image-process",
    "x-oss-process",
    "x-image-save-bucket",
    "x-image-save-object",
    "ignore-sign-in-query",
    "name",
    "rename",
    "customdomain",
    "mirrorbacktosource",
};

}  // namespace

// Escapes byte by byte with no UTF-8 check, and writes a space as "+", which queryUnescape
// reverses. Paths need escapeKey instead, where a space is "%20".
std::string queryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercentByte(out, c);
    }
  }
  return out;
}

// Escapes a key for the URL path and keeps "/" so that its segments survive. The result is used in
// both the URL and the canonical resource.
std::string escapeKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  size_t i = 0;
  while (i < key.size()) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c == '/' || IsUnreserved(c)) {
      out += static_cast<char>(c);
      ++i;
    } else if (c == ' ') {
      out += "%20";
      ++i;
    } else if (const size_t n = utf8Length(key.substr(i)); n > 0) {
      for (size_t j = 0; j < n; ++j) AppendPercentByte(out, static_cast<unsigned char>(key[i + j]));
      i += n;
    } else {
      // An invalid byte becomes the escaped U+FFFD replacement character. Only that byte is
      // skipped, so the next one is tried as a new sequence.
      out += "%EF%BF%BD";
      ++i;
    }
  }
  return out;
}

// Writes to out only on success; a cut-off or non-hex escape returns false and leaves it
// untouched.
bool queryUnescape(std::string_view text, std::string* out) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      result += ' ';
    } else if (text[i] == '%') {
      // Both hex digits must exist: "%41" has size 3 and passes at i = 0, while "%4" fails.
      if (i + 2 >= text.size()) return false;
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      result += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      result += text[i];
    }
  }
  *out = std::move(result);
  return true;
}

bool isSubResource(std::string_view name) {
  const std::string key = ToLower(name);
  if (key.starts_with("x-amz-")) return true;
  return std::find(kSubResources.begin(), kSubResources.end(), key) != kSubResources.end();
}

// Accepts exactly four decimal parts from 0 to 255, so "127.1" is not an address here.
bool isIPv4(std::string_view host) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    int value = 0;
    // More than three digits is no part of an address; stop before the value could overflow.
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && digits <= 3) {
      value = value * 10 + (host[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (i == host.size()) return parts == 4;
    // With four parts read, anything left over fails, such as "1.2.3.4.5" or "1.2.3.4.".
    if (host[i] != '.' || parts == 4) return false;
    ++i;
  }
}

RequestAddress buildRequestAddress(const urlHolder& endpoint, bool pathStyle,
                                   std::string_view bucket, std::string_view key,
                                   const std::map<std::string, std::string>& params) {
  RequestAddress address;
  const std::string port = std::to_string(endpoint.port);
  if (pathStyle) {
    address.url = endpoint.scheme + "://" + endpoint.host + ":" + port + "/" + std::string(bucket);
    address.canonicalResource = "/" + std::string(bucket);
  } else {
    address.url = endpoint.scheme + "://" + std::string(bucket) + "." + endpoint.host + ":" + port;
    address.canonicalResource = "/" + std::string(bucket) + "/";
  }
  if (!key.empty()) {
    const std::string escaped = escapeKey(key);
    address.url += "/" + escaped;
    if (!address.canonicalResource.ends_with('/')) address.canonicalResource += '/';
    address.canonicalResource += escaped;
  }

  // Names are trimmed before ordering; a trimmed duplicate keeps the later value.
  std::map<std::string, std::string> ordered;
  for (const auto& [name, value] : params) ordered[std::string(TrimSpace(name))] = value;
  std::string query;
  std::string subResources;
  for (const auto& [name, value] : ordered) {
    query += query.empty() ? "?" : "&";
    query += queryEscape(name);
    if (!value.empty()) query += "=" + queryEscape(value);
    if (isSubResource(name)) {
      subResources += subResources.empty() ? "?" : "&";
      subResources += queryEscape(name);
      // The signed text takes the raw value while the URL takes the escaped one: "a b" is signed
      // as it is and sent as "a+b".
      if (!value.empty()) subResources += "=" + value;
    }
  }
  address.url += query;
  address.canonicalResource += subResources;
  return address;
}

std::string stringToSign(std::string_view method, const HeaderList& headers,
                         std::string_view canonicalResource) {
  // The map sorts by lower-case name, which puts the three plain headers before every "x-amz-"
  // one, as the signed text needs.
  std::map<std::string, std::vector<std::string>> signed_headers;
  for (const auto& [rawName, value] : headers) {
    const std::string name = ToLower(TrimSpace(rawName));
    if (name == "content-md5" || name == "content-type" || name == "date" ||
        name.starts_with("x-amz-")) {
      signed_headers[name].push_back(value);
    }
  }
  // Indexing creates an empty entry, so a missing header still gets its blank line. A GET with
  // only a date D becomes "GET", two empty lines, then D.
  for (const char* name : {"content-md5", "content-type", "date"}) signed_headers[name];

  std::string out;
  for (char c : method) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  out += '\n';
  for (const auto& [name, values] : signed_headers) {
    const bool meta = name.starts_with("x-amz-meta-");
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) joined += ',';
      joined += meta ? std::string(TrimSpace(values[i])) : values[i];
    }
    if (name.starts_with("x-amz-")) {
      // Only these lines carry the name; the three plain headers are told apart by position alone.
      out += name + ":" + joined;
    } else {
      out += joined;
    }
    out += '\n';
  }
  out += canonicalResource;
  return out;
}

std::string authorizationV2(std::string_view accessKey, std::string_view secretKey,
                            std::string_view stringToSign) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  HMAC(EVP_sha1(), secretKey.data(), static_cast<int>(secretKey.size()),
       reinterpret_cast<const unsigned char*>(stringToSign.data()), stringToSign.size(), digest,
       &digestLength);
  // Base64 turns each 3 bytes into 4 characters, and the extra byte holds the terminating zero
  // that EVP_EncodeBlock writes but does not count. A 20-byte SHA-1 digest gives 28 characters.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int encodedLength = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestLength));
  return "AWS " + std::string(accessKey) + ":" +
         std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(encodedLength));
}

}  // namespace quelt::storage_sdk::brumo
