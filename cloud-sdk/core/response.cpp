/*
 * Turns an HTTP answer into a filled ResponseRecord or a single error. MapResponse lets the error
 * handler judge the answer first, then reads the body and decodes it. The default handler builds a
 * ServiceResponseError by searching the JSON body for a code and message, and falls back to the
 * body text when it finds none. AsError then wraps that record, with its JSON form as the message.
 */
#include "cloud-sdk/core/response.h"

#include <nlohmann/json.hpp>

namespace quelt::cloud_sdk::core {

namespace {

// Folds ASCII letters by hand, so the result does not depend on the locale.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Treats a missing key, a non-string and an empty string alike as null. The pointer refers into
// the parsed document and is valid while that lives.
const nlohmann::json* nonEmptyText(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string() ||
      found->get_ref<const std::string&>().empty()) {
    return nullptr;
  }
  return &*found;
}

// Looks for the error fields in `root`, then in every nested object; a later find wins. Walks
// with its own stack: an answer may nest objects deeper than the call stack could follow.
void searchErrorFields(const nlohmann::json& root, ServiceResponseError& error) {
  // The last object pushed is searched first. Keys of nlohmann::json are sorted, so with matches
  // in both {"a":{...},"b":{...}}, b is read first and a then overwrites it.
  std::vector<const nlohmann::json*> pending{&root};
  while (!pending.empty()) {
    const nlohmann::json& object = *pending.back();
    pending.pop_back();
    // Taken independently of the code and message, so it may come from a different object than
    // they do.
    if (const auto* encoded = nonEmptyText(object, "encoded_authorization_message")) {
      error.EncodedAuthorizationMessage = encoded->get<std::string>();
    }
    const auto* code = nonEmptyText(object, "error_code");
    const auto* message = nonEmptyText(object, "error_msg");
    // The two naming styles are never mixed: error_code beside message is no pair, and both
    // pointers are looked up afresh.
    if (!(code && message)) {
      code = nonEmptyText(object, "code");
      message = nonEmptyText(object, "message");
    }
    if (code && message) {
      error.ErrorCode = code->get<std::string>();
      error.ErrorMessage = message->get<std::string>();
      continue;  // this object's search ends here
    }
    for (const auto& [key, value] : object.items()) {
      // Arrays are not entered, so error fields inside a list of objects are not found.
      if (value.is_object()) pending.push_back(&value);
    }
  }
}

}  // namespace

std::string DefaultHttpResponse::GetHeader(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

Result<std::string> DefaultHttpResponse::GetBodyBytes() const {
  // Checked before the body, so a partial body is never returned as if complete.
  if (bodyError_) return Fail(*bodyError_);
  return body_;
}

std::string ServiceResponseError::Error() const {
  // The ordered type keeps the members in insertion order; plain nlohmann::json would sort them by
  // key.
  nlohmann::ordered_json record;
  record["status_code"] = StatusCode;
  record["request_id"] = RequestId;
  record["error_code"] = ErrorCode;
  record["error_message"] = ErrorMessage;
  record["encoded_authorization_message"] = EncodedAuthorizationMessage;
  // ErrorMessage may be a raw body with invalid UTF-8, on which the default dump would throw.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

quelt::Error ServiceResponseError::AsError() const { return quelt::Error(Error(), *this); }

ServiceResponseError NewServiceResponseError(const DefaultHttpResponse& response) {
  ServiceResponseError error;
  error.StatusCode = response.GetStatusCode();
  // Set before the body is read, so an answer with a broken body still reports its id.
  error.RequestId = response.GetHeader("X-Request-Id");
  auto body = response.GetBodyBytes();
  if (!body) {
    error.ErrorMessage = body.error().message();
    return error;
  }
  try {
    const nlohmann::json document = nlohmann::json::parse(*body);
    if (document.is_object()) searchErrorFields(document, error);
  } catch (const std::exception&) {
    // Not JSON: the body itself is the message.
  }
  // Also covers valid JSON without a usable pair. With an empty body the message stays empty.
  if (error.ErrorMessage.empty()) error.ErrorMessage = *body;
  return error;
}

std::optional<Error> DefaultErrorHandler::HandleError(const DefaultHttpRequest&,
                                                      const DefaultHttpResponse& response) const {
  if (response.GetStatusCode() < 400) return std::nullopt;
  return NewServiceResponseError(response).AsError();
}

Result<void> MapResponse(const DefaultHttpRequest& request, const DefaultHttpResponse& response,
                         const ErrorHandler* handler, ResponseRecord& record) {
  // Stateless, so one shared instance serves every call without a handler.
  static const DefaultErrorHandler kDefault;
  if (auto error = (handler ? handler : &kDefault)->HandleError(request, response)) {
    return Fail(*error);
  }
  auto body = response.GetBodyBytes();
  // A body that could not be read passes its error on unwrapped, unlike a decoding failure below.
  if (!body) return Fail(body.error());
  if (!body->empty()) {
    if (auto decoded = record.DecodeJson(*body); !decoded) {
      ServiceResponseError error;
      // Keeps the answer's real status, so a 200 with an undecodable body gives an error record
      // that says 200.
      error.StatusCode = response.GetStatusCode();
      error.RequestId = response.GetHeader("X-Request-Id");
      error.ErrorMessage = decoded.error().message();
      return Fail(error.AsError());
    }
  }
  // Set last, so a failed mapping leaves the record's status untouched.
  record.SetHttpStatusCode(response.GetStatusCode());
  return Ok();
}

}  // namespace quelt::cloud_sdk::core
