// The trusted certificate authorities as one parsed store per location, shared by every TLS
// connection that trusts that location. libcurl otherwise reads and parses the whole bundle for
// each new connection (about 140 certificates in a system bundle), which is most of the cost of
// a short request when many queries start at once.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <string>

namespace quelt::net {

// A parsed store, and the TLS sessions verified against exactly that store: a handle resumes
// only a session that the same trusted authorities verified (libcurl cannot tell stores apart
// by itself, since it is not given their locations).
struct Trust {
  X509_STORE* store;
  CURLSH* sessions;  // null when libcurl could not make the share: no resumption across handles
};

// The trust for `file` and/or `dir` (either may be empty, not both), parsed on first use and again
// when the file has changed since (it is looked at on each call), with a fresh session share.
// Null when the file cannot be read or holds no certificate: the caller then lets libcurl load
// the location itself, so the connection fails as it always has. Lives as long as the process.
const Trust* TrustFor(const std::string& file, const std::string& dir);

}  // namespace quelt::net
