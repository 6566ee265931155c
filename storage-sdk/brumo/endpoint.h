// Normalisation of the storage endpoint a client is built for: the scheme, host and port every
// request goes to. Pure functions: no I/O and no shared state.
#pragma once

#include <string_view>

#include "common/result.h"
#include "storage-sdk/brumo/signer.h"

namespace quelt::storage_sdk::brumo {

// Trims white space, cuts a query ("?" after the first character) and trailing slashes, and
// splits the rest into scheme, host and port. No scheme means https; the port is 443 unless a
// decimal one is given. Fails with "endpoint is not set" for an empty endpoint, and with
// "brumo: endpoint must use https: <scheme>://<host>" for any other scheme: the client signs
// every request, and a signed request never travels in clear text.
Result<urlHolder> parseEndpoint(std::string_view endpoint);

}  // namespace quelt::storage_sdk::brumo
