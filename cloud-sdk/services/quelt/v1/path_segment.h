// Identifiers that travel as one segment of a request path (the project and the job).
//
// The transport percent-encodes every byte outside the unreserved set (letters, digits, "-",
// ".", "_", "~") except those a path may carry as they are: "/", the sub-delimiters
// "!$&'()*+,;=", ":" and "@". Such a byte would split the segment or give it a meaning of its
// own, and an empty segment or the dot segments "." and ".." would name another resource, so
// these identifiers are refused before anything is sent.
#pragma once

#include <string_view>

#include "common/result.h"

namespace quelt::cloud_sdk::services::quelt::v1 {

// Fails with `what` + " cannot be one segment of a request path: \"" + value + "\"".
Result<void> CheckPathSegment(std::string_view what, std::string_view value);

}  // namespace quelt::cloud_sdk::services::quelt::v1
