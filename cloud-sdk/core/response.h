// Response mapping: turns one HTTP answer into the response record an operation asked for, or
// into one error. Every answer of status 400 or more becomes a ServiceResponseError, whose JSON
// text callers show and log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud-sdk/core/request.h"
#include "common/result.h"

namespace quelt::cloud_sdk::core {

// One HTTP answer. The body is read whole by the transport; a body that failed part-way carries
// that failure instead, reported when the body is read.
class DefaultHttpResponse {
 public:
  DefaultHttpResponse(int status, std::vector<std::pair<std::string, std::string>> headers,
                      std::string body, std::optional<Error> bodyError = std::nullopt)
      : status_(status),
        headers_(std::move(headers)),
        body_(std::move(body)),
        bodyError_(std::move(bodyError)) {}

  int GetStatusCode() const { return status_; }
  // The first value of the header, matched ignoring case; empty when absent.
  std::string GetHeader(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& GetHeaders() const { return headers_; }
  // The whole body, or the error that cut it short.
  Result<std::string> GetBodyBytes() const;

 private:
  int status_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::optional<Error> bodyError_;
};

// The error record of an answer of status 400 or more (and of a body that does not decode).
struct ServiceResponseError {
  int StatusCode = 0;
  std::string RequestId;
  std::string ErrorCode;
  std::string ErrorMessage;
  std::string EncodedAuthorizationMessage;

  // Compact JSON with all five members in order, "<", ">" and "&" unescaped, then a line feed:
  // {"status_code":404,"request_id":"","error_code":"","error_message":"","encoded_authorization_message":""}
  std::string Error() const;
  // A quelt::Error whose message is Error() and whose detail is this record.
  quelt::Error AsError() const;
};

ServiceResponseError NewServiceResponseError(const DefaultHttpResponse& response);

class ErrorHandler {
 public:
  virtual ~ErrorHandler() = default;
  virtual std::optional<Error> HandleError(const DefaultHttpRequest& request,
                                           const DefaultHttpResponse& response) const = 0;
};

// A ServiceResponseError for every status of 400 or more; none otherwise.
class DefaultErrorHandler : public ErrorHandler {
 public:
  std::optional<Error> HandleError(const DefaultHttpRequest& request,
                                   const DefaultHttpResponse& response) const override;
};

// What the mapping needs of a response record: decoding by JSON key and the HTTP status.
class ResponseRecord {
 public:
  virtual ~ResponseRecord() = default;
  // Fills the fields from a JSON body; members without a field are ignored. The error text is
  // the decoder's message.
  virtual Result<void> DecodeJson(std::string_view body) = 0;
  virtual void SetHttpStatusCode(int status) = 0;
};

// Asks the handler (DefaultErrorHandler when null), then decodes a non-empty body into `record`
// and sets its status.
Result<void> MapResponse(const DefaultHttpRequest& request, const DefaultHttpResponse& response,
                         const ErrorHandler* handler, ResponseRecord& record);

}  // namespace quelt::cloud_sdk::core
