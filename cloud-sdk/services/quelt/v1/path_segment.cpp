/*
 * Refuses identifiers unfit for one path segment; the dot forms are compared with the whole value,
 * so "a.b" passes while ".." fails.
 */
#include "cloud-sdk/services/quelt/v1/path_segment.h"

#include <fmt/format.h>

namespace quelt::cloud_sdk::services::quelt::v1 {

namespace {

constexpr std::string_view kSentAsTheyAre = "/!$&'()*+,;=:@";

}  // namespace

Result<void> CheckPathSegment(std::string_view what, std::string_view value) {
  if (value.empty() || value == "." || value == ".." ||
      value.find_first_of(kSentAsTheyAre) != std::string_view::npos) {
    return Fail(fmt::format("{} cannot be one segment of a request path: \"{}\"", what, value));
  }
  return Ok();
}

}  // namespace quelt::cloud_sdk::services::quelt::v1
