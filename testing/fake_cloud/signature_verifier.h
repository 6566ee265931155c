// An independent checker of "SDK-HMAC-SHA256" signatures, written from the wire description
// rather than from the signer: it rebuilds the canonical request from a request as the server
// received it and compares signatures, as the service would.
#pragma once

#include <string>

#include "testing/fake_cloud/fake_service.h"

namespace quelt::testing {

// Empty when the request carries a valid signature by `ak` with `sk`; else why not.
std::string VerifySignature(const RecordedRequest& request, const std::string& ak,
                            const std::string& sk);

}  // namespace quelt::testing
