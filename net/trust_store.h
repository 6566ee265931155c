// The trusted certificate authorities as one parsed store per location, shared by every TLS
// connection that trusts that location. libcurl otherwise reads and parses the whole bundle for
// each new connection (about 140 certificates in a system bundle), which is most of the cost of
// a short request when many queries start at once.
#pragma once

#include <openssl/x509.h>

#include <string>

namespace quelt::net {

struct CaLocation;

// The store for `file` and/or `dir` (either may be empty, not both), parsed on first use and again
// when the file has changed since (it is looked at on each call). Null when the file cannot be
// read or holds no certificate: the caller then lets libcurl load the location itself, so the
// connection fails as it always has. The store lives as long as the process.
X509_STORE* TrustStoreFor(const std::string& file, const std::string& dir);

}  // namespace quelt::net
