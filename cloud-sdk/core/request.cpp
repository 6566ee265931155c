/*
 * Completes an outgoing request's path from its parameters and produces its body bytes. The path
 * is edited in place, while the body is left untouched and serialised anew on each call.
 */
#include "cloud-sdk/core/request.h"

#include <string_view>

namespace quelt::cloud_sdk::core {

namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // Resumes after the inserted text, so a value that contains its own placeholder cannot loop
  // forever.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void fillFrom(std::string& path, const std::map<std::string, std::string>& params) {
  for (const auto& [name, value] : params) replaceAll(path, "{" + name + "}", value);
}

}  // namespace

DefaultHttpRequest& fillParamsInPath(DefaultHttpRequest& request) {
  // Runs first, so for a name in both maps this value wins: the placeholder is gone before the
  // second pass. Placeholders without a parameter stay.
  fillFrom(request.path, request.pathParams);
  fillFrom(request.path, request.autoFilledPathParams);
  return request;
}

Result<std::string> GetBodyToBytes(const DefaultHttpRequest& request) {
  if (const auto* text = std::get_if<std::string>(&request.body)) return *text;
  if (const auto* record = std::get_if<nlohmann::ordered_json>(&request.body)) {
    try {
      // nlohmann never escapes "<", ">" or "&"; invalid UTF-8 becomes U+FFFD rather than failing.
      std::string bytes = record->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      bytes.push_back('\n');
      return bytes;
    } catch (const std::exception& error) {
      return Fail(std::string("serialise request body: ") + error.what());
    }
  }
  return std::string();
}

}  // namespace quelt::cloud_sdk::core
