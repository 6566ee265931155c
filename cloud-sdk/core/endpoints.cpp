/*
 * Builds service endpoints from a host label and a checked region, or takes the whole SQL endpoint
 * from the environment.
 */
#include "cloud-sdk/core/endpoints.h"

#include <cstdlib>

#include <fmt/format.h>

namespace quelt::cloud_sdk::core {

Result<std::string> RegionalEndpoint(std::string_view hostLabel, std::string_view region) {
  for (const char c : region) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed) {
      return Fail("invalid region: a region may hold only letters, digits, hyphens and dots");
    }
  }
  return fmt::format("https://{}.{}.{}", hostLabel, region, kRegionalDomain);
}

Result<std::string> QueltSqlEndpoint(std::string_view region) {
  // The name is a string_view, so it is copied into a string to get the terminated text getenv
  // needs.
  const char* value = std::getenv(std::string(kQueltSqlEndpointEnv).c_str());
  if (value != nullptr && *value != '\0') {
    // The override returns before RegionalEndpoint runs, so the region is not checked in this
    // case.
    std::string endpoint = value;
    while (endpoint.ends_with('/')) endpoint.pop_back();
    return endpoint;
  }
  return RegionalEndpoint(kQueltHostLabel, region);
}

}  // namespace quelt::cloud_sdk::core
