// Where a redirect may take a storage request. A redirect answer names a new location; the client
// follows it only over https and only to the storage service's own hosts, because it signs what
// it sends and would otherwise hand a fresh signature (or raw bytes, for another scheme) to
// whoever the answer names. Pure functions: no I/O and no shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quelt::storage_sdk::brumo {

// A redirect location resolved against the URL of the request it answered.
struct RedirectTarget {
  std::string scheme;        // lower-case
  std::string host;          // lower-case; an IPv6 address keeps its brackets
  std::optional<int> port;   // as written; none means the scheme's default
  std::string pathAndQuery;  // begins with "/"; bytes outside ASCII percent-encoded
  bool userinfo = false;     // the location named a user before the host

  // "scheme://host[:port]" followed by the path and query.
  std::string url() const;
};

// Resolves a "Location" value as a URL reference (absolute, scheme-relative "//host/...", an
// absolute path, a query or a relative path) against `requestUrl`, an absolute URL of our own.
// A fragment is dropped. Fails with "brumo: invalid redirect location" for a value holding
// spaces, control bytes or backslashes, an authority without a valid host name or address, or a
// port that is not a number from 1 to 65535.
Result<RedirectTarget> resolveRedirect(std::string_view location, std::string_view requestUrl);

// True when a request for the endpoint host `endpointHost` may follow a redirect to `target`: the
// scheme is https, no user is named, and the host is the endpoint's host, a host under it (a
// bucket host), or a host under the endpoint's parent domain (its host name without the first
// label, as a regional or bucket host of the same service would be; only when that parent still
// has two labels, so that "example.com" never opens all of "com"). An endpoint given as an IP
// address allows only that address; a target given as an address is allowed only then. The
// port may differ.
bool redirectAllowed(std::string_view endpointHost, const RedirectTarget& target);

// The URL to follow for `location`, or the failure: "brumo: invalid redirect location", or
// "brumo: redirect to another host refused: <host>" (the host alone for an https target,
// "scheme://host" for any other scheme).
Result<std::string> followableRedirect(std::string_view endpointHost, std::string_view location,
                                       std::string_view requestUrl);

}  // namespace quelt::storage_sdk::brumo
