// The record of one outgoing call to a cloud REST interface, passed between the stages of the
// signed HTTP client: built from an operation's request definition, completed and signed by the
// credentials, then turned into a wire request. A request belongs to one call and is not shared.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quelt::cloud_sdk::core {

// A query parameter: one value, a list (one parameter per element) or a map (its entries become
// parameters under their own names).
using QueryParam =
    std::variant<std::string, std::vector<std::string>, std::map<std::string, std::string>>;

// The request body: none, ready text sent as it is, or a record serialised as JSON (members in
// the order the ordered_json holds them).
using Body = std::variant<std::monostate, std::string, nlohmann::ordered_json>;

struct DefaultHttpRequest {
  std::string endpoint;  // scheme and host, no path: "https://host[:port]"
  std::string path;  // a template such as "/v1.0/{project_id}/jobs"; after fillParamsInPath, final
  std::string method;
  std::map<std::string, QueryParam> queryParams;
  std::map<std::string, std::string> pathParams;
  // One value per name; names keep the case they were set in, so lookups are exact.
  std::map<std::string, std::string> headerParams;
  Body body;
  std::map<std::string, std::string> autoFilledPathParams;
  std::string signingAlgorithm;
};

// Replaces every {name} in the path with its value, unescaped: first pathParams, then
// autoFilledPathParams. Returns the same request.
DefaultHttpRequest& fillParamsInPath(DefaultHttpRequest& request);

// The exact bytes sent as the body, also the bytes the signature hashes: empty without a body,
// text unchanged, a record as compact JSON ("<", ">" and "&" not escaped, invalid UTF-8 replaced)
// followed by one line feed.
Result<std::string> GetBodyToBytes(const DefaultHttpRequest& request);

}  // namespace quelt::cloud_sdk::core
