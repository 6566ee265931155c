/*
 * Cuts endpoint text down step by step as one string_view, filling a urlHolder that starts out as
 * https on port 443. parseEndpoint drives the work: schemeOf finds and lower-cases the part before
 * "://", and allDigits decides whether the text after a colon can be a port. The scheme must come
 * off before the colon search, since its own colon would otherwise count.
 */
#include "storage-sdk/brumo/endpoint.h"

#include <string>

#include "common/text.h"

namespace quelt::storage_sdk::brumo {
namespace {

// At most nine digits keeps the value at or below 999999999, so std::stoi on accepted text cannot
// overflow an int.
bool allDigits(std::string_view text) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The scheme of "scheme://...", lower-cased; empty when the text does not start with one.
std::string schemeOf(std::string_view text) {
  const size_t end = text.find("://");
  if (end == std::string_view::npos || end == 0) return {};
  std::string scheme;
  for (size_t i = 0; i < end; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool letter = c >= 'a' && c <= 'z';
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return {};
    scheme.push_back(c);
  }
  return scheme;
}

}  // namespace

Result<urlHolder> parseEndpoint(std::string_view endpoint) {
  std::string_view text = TrimSpace(endpoint);
  if (text.empty()) return Fail("endpoint is not set");
  // The query goes before the slashes, so "h/?x=1" becomes "h/" and then "h".
  if (const size_t query = text.find('?'); query != std::string_view::npos && query > 0) {
    text = text.substr(0, query);
  }
  while (text.ends_with('/')) text.remove_suffix(1);
  urlHolder holder{.scheme = "https", .host = {}, .port = 443};
  if (const std::string scheme = schemeOf(text); !scheme.empty()) {
    text.remove_prefix(scheme.size() + 3);
    if (scheme != "https") {
      // Name the host only: anything before an "@" could be a password.
      std::string_view authority = text.substr(0, text.find('/'));
      if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
      }
      return Fail("brumo: endpoint must use https: " + scheme + "://" + std::string(authority));
    }
  }
  // With one colon, "h:9000" gives host "h" and port 9000, while "h:web" keeps 443.
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    holder.host = std::string(text.substr(0, colon));
    if (const std::string_view port = text.substr(colon + 1); allDigits(port)) {
      holder.port = std::stoi(std::string(port));
    }
  } else if (colon != std::string_view::npos) {
    holder.host = std::string(text.substr(0, colon));
  } else {
    holder.host = std::string(text);
  }
  return holder;
}

}  // namespace quelt::storage_sdk::brumo
