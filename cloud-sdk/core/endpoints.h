// Where the cloud's services live. Every regional endpoint is built here from a service's host
// label, the region and the cloud's regional domain, so the names exist in one place only.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace quelt::cloud_sdk::core {

// The cloud's regional domain: a service of region R answers at <label>.R.<kRegionalDomain>.
inline constexpr std::string_view kRegionalDomain = "ormelocloud.com";
// Host label of the Quelt SQL analytics service.
inline constexpr std::string_view kQueltHostLabel = "quelt";
// The global identity service, used when ZIVIROVIDID_SDK_IAM_ENDPOINT is not set.
inline constexpr std::string_view kDefaultIamEndpoint = "https://iam.ormelocloud.com";
// Replaces the whole SQL service endpoint (a full https URL) for private deployments and tests.
inline constexpr std::string_view kQueltSqlEndpointEnv = "QUELT_SQL_ENDPOINT";
// The User-Agent product token of every call.
inline constexpr std::string_view kUserAgent = "zivirovidid-sdk-cpp/3.0";

// "https://<label>.<region>.<kRegionalDomain>". The region must be a host name fragment (letters,
// digits, hyphens and dots), so that it cannot move the host out of the cloud's domain.
Result<std::string> RegionalEndpoint(std::string_view hostLabel, std::string_view region);

// The SQL service endpoint of a region: QUELT_SQL_ENDPOINT when set (without a trailing "/"),
// else RegionalEndpoint(kQueltHostLabel, region).
Result<std::string> QueltSqlEndpoint(std::string_view region);

}  // namespace quelt::cloud_sdk::core
