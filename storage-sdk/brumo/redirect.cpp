/*
 * Resolves a redirect location against the URL of the request it answered, then decides whether
 * the client may go there. followableRedirect runs both halves in order: resolveRedirect turns
 * text into a RedirectTarget, and redirectAllowed judges its scheme, userinfo and host. The URL
 * handed back is rebuilt from the parsed fields that were judged, not copied from the raw
 * location. The splitting helpers return views, so a Parts must not outlive the URL it was cut
 * from.
 */
#include "storage-sdk/brumo/redirect.h"

#include "common/text.h"
#include "storage-sdk/brumo/signer.h"

namespace quelt::storage_sdk::brumo {
namespace {

constexpr std::string_view kInvalid = "brumo: invalid redirect location";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The first byte must be a letter, so "1a:b" is read as a relative path and not as an absolute
// URL.
bool isScheme(std::string_view text) {
  if (text.empty() || !isAlpha(text[0])) return false;
  for (char c : text) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Lower-case labels of letters, digits, "-" and "_", 1 to 63 bytes each, 253 in all.
bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!(c >= 'a' && c <= 'z') && !isDigit(c) && c != '-' && c != '_') return false;
    if (++label > 63) return false;
  }
  // A trailing dot leaves the count at 0, so "a.example." is refused here, just as "a..b" is
  // refused inside the loop.
  return label > 0;
}

// A shape check on the bracketed form. Only lower-case hex letters pass, so the caller has to
// lower the host first.
bool isIPv6Literal(std::string_view host) {
  if (host.size() < 4 || host.size() > 48 || host.front() != '[' || host.back() != ']') {
    return false;
  }
  bool colon = false;
  for (char c : host.substr(1, host.size() - 2)) {
    colon = colon || c == ':';
    if (!isDigit(c) && !(c >= 'a' && c <= 'f') && c != ':' && c != '.') return false;
  }
  return colon;
}

// A host that a resolver reads as an address rather than a name: dotted IPv4, an IPv6 literal,
// or a name whose last label is a number ("127.1" and "0x7f.1" are addresses to inet_aton).
bool isAddressLike(std::string_view host) {
  if (host.starts_with('[') || isIPv4(host)) return true;
  // Without a dot, rfind gives npos and npos + 1 wraps to 0, so the whole host is its own last
  // label. An empty last label passes the loop below and counts as an address, which leads to
  // refusal.
  const std::string_view last = host.substr(host.rfind('.') + 1);
  if (last.starts_with("0x")) return true;
  for (char c : last) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// True when `host` is `domain` preceded by at least one label.
bool isUnder(std::string_view host, std::string_view domain) {
  // The size test keeps the index below from wrapping and demands a byte before the dot.
  // "evilr1.example.com" ends with "r1.example.com", but the byte before that is "l", so it is not
  // under it.
  return !domain.empty() && host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

struct Parts {
  std::string_view scheme;
  std::string_view authority;
  std::string_view path;
  std::string_view query;  // with its "?"
};

// Splits an absolute URL of our own making.
Parts splitUrl(std::string_view url) {
  Parts parts;
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return parts;
  parts.scheme = url.substr(0, schemeEnd);
  std::string_view rest = url.substr(schemeEnd + 3);
  // substr with npos keeps the whole text, so a missing fragment, path or query needs no branch
  // here or below.
  rest = rest.substr(0, rest.find('#'));
  parts.authority = rest.substr(0, rest.find_first_of("/?"));
  rest.remove_prefix(parts.authority.size());
  parts.path = rest.substr(0, rest.find('?'));
  parts.query = rest.substr(parts.path.size());
  return parts;
}

// Fills userinfo, host and port. A user name is only recorded here, so that redirectAllowed can
// refuse it and the error can still name the real host.
Result<void> parseAuthority(std::string_view authority, RedirectTarget& target) {
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    target.userinfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view rest;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(std::string(kInvalid));
    target.host = ToLower(authority.substr(0, close + 1));
    rest = authority.substr(close + 1);
    if (!isIPv6Literal(target.host)) return Fail(std::string(kInvalid));
  } else {
    const size_t colon = authority.find(':');
    target.host = ToLower(authority.substr(0, colon));
    if (colon != std::string_view::npos) rest = authority.substr(colon);
    if (!isHostName(target.host)) return Fail(std::string(kInvalid));
  }
  if (rest.empty()) return Ok();
  if (rest.front() != ':') return Fail(std::string(kInvalid));
  rest.remove_prefix(1);
  // "host:" with no digits is accepted as no port, and url() then leaves the colon out.
  if (rest.empty()) return Ok();
  // Five digits reach at most 99999, so the sum below cannot overflow an int before the range
  // check.
  if (rest.size() > 5) return Fail(std::string(kInvalid));
  int port = 0;
  for (char c : rest) {
    if (!isDigit(c)) return Fail(std::string(kInvalid));
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return Fail(std::string(kInvalid));
  target.port = port;
  return Ok();
}

// "%" is ASCII and is kept, so escapes already in the location are not encoded twice.
std::string encodeNonAscii(std::string_view text) {
  return PercentEncode(text, [](unsigned char c) { return c < 0x80; });
}

}  // namespace

std::string RedirectTarget::url() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out + pathAndQuery;
}

Result<RedirectTarget> resolveRedirect(std::string_view location, std::string_view requestUrl) {
  while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) {
    location.remove_prefix(1);
  }
  while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) {
    location.remove_suffix(1);
  }
  for (char ch : location) {
    const auto c = static_cast<unsigned char>(ch);
    // Backslashes are refused because some URL parsers read them as "/", which would move the end
    // of the host.
    if (c <= 0x20 || c == 0x7f || c == '\\') return Fail(std::string(kInvalid));
  }
  location = location.substr(0, location.find('#'));
  const Parts base = splitUrl(requestUrl);

  RedirectTarget target;
  std::string_view authority;
  std::string pathAndQuery;
  const size_t colon = location.find(':');
  // The colon must come before any "/" or "?", so "dir/a:b" stays relative. With neither present,
  // find_first_of gives npos, which is larger than any colon position.
  const bool absolute = colon != std::string_view::npos && colon < location.find_first_of("/?") &&
                        isScheme(location.substr(0, colon));
  if (absolute || location.starts_with("//")) {
    std::string_view rest = location;
    target.scheme = ToLower(base.scheme);
    if (absolute) {
      target.scheme = ToLower(location.substr(0, colon));
      rest.remove_prefix(colon + 1);
      if (!rest.starts_with("//")) return Fail(std::string(kInvalid));
    }
    // Both forms start with "//" at this point: the absolute one was checked above, the other by
    // the outer condition.
    rest.remove_prefix(2);
    authority = rest.substr(0, rest.find_first_of("/?"));
    pathAndQuery = rest.substr(authority.size());
  } else {
    target.scheme = ToLower(base.scheme);
    authority = base.authority;
    if (location.starts_with('/')) {
      pathAndQuery = location;
    } else if (location.empty()) {
      // An empty reference means the same document. A location of only "#part" also ends here,
      // since its fragment is already cut.
      pathAndQuery = std::string(base.path) + std::string(base.query);
    } else if (location.starts_with('?')) {
      pathAndQuery = std::string(base.path) + std::string(location);
    } else {
      // A relative path replaces what follows the last slash: "other" against "/dir/obj" gives
      // "/dir/other".
      const size_t slash = base.path.rfind('/');
      const std::string_view folder =
          slash == std::string_view::npos ? std::string_view("/") : base.path.substr(0, slash + 1);
      pathAndQuery = std::string(folder) + std::string(location);
    }
  }
  // Empty when requestUrl has no "://" and the location brings no scheme of its own.
  if (target.scheme.empty()) return Fail(std::string(kInvalid));
  if (auto parsed = parseAuthority(authority, target); !parsed) return Fail(parsed.error());
  if (!pathAndQuery.starts_with('/')) pathAndQuery.insert(0, "/");
  target.pathAndQuery = encodeNonAscii(pathAndQuery);
  return target;
}

bool redirectAllowed(std::string_view endpointHost, const RedirectTarget& target) {
  if (target.scheme != "https" || target.userinfo) return false;
  std::string endpoint = ToLower(endpointHost);
  // A parsed target host never ends in a dot, so an endpoint written with one could not match
  // otherwise.
  if (endpoint.ends_with('.')) endpoint.pop_back();
  const std::string& host = target.host;
  if (host.empty()) return false;
  // Has to come before the address test, or an endpoint given as an IP address could not redirect
  // to itself.
  if (host == endpoint) return true;
  if (isAddressLike(endpoint) || isAddressLike(host)) return false;
  if (isUnder(host, endpoint)) return true;
  const size_t dot = endpoint.find('.');
  if (dot == std::string::npos) return false;
  // For "brumo.r1.example.com" the parent is "r1.example.com", which opens
  // "sibling.r1.example.com" but not "r1.example.com" itself. For "storage.example" it is
  // "example", which has no dot and opens nothing.
  const std::string_view parent = std::string_view(endpoint).substr(dot + 1);
  if (parent.find('.') == std::string_view::npos) return false;
  return isUnder(host, parent);
}

Result<std::string> followableRedirect(std::string_view endpointHost, std::string_view location,
                                       std::string_view requestUrl) {
  auto target = resolveRedirect(location, requestUrl);
  if (!target) return Fail(target.error());
  if (!redirectAllowed(endpointHost, *target)) {
    const std::string named =
        target->scheme == "https" ? target->host : target->scheme + "://" + target->host;
    return Fail("brumo: redirect to another host refused: " + named);
  }
  return target->url();
}

}  // namespace quelt::storage_sdk::brumo
