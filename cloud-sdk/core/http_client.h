// The HTTPS transport of the cloud API core, on libcurl: TLS with certificate and host name
// verification, HTTPS only, no proxy (proxy variables in the environment are ignored), redirects
// not followed, one time limit for the whole exchange (and the caller's context), answer bodies of
// at most kMaxAnswerBytes, and connections kept alive and reused between the calls of one client.
// Safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud-sdk/core/http_config.h"
#include "cloud-sdk/core/request.h"
#include "cloud-sdk/core/response.h"
#include "common/context.h"
#include "common/result.h"

namespace quelt::cloud_sdk::core {

// An answer body larger than this fails the call; reading stops at the limit. The service's
// answers are small JSON records.
inline constexpr size_t kMaxAnswerBytes = 16 << 20;

// The detail of a transport failure (the Error's message is the readable text).
struct TransportError {
  int curlCode = 0;
  bool hostNotResolved = false;
};

class DefaultHttpClient {
 public:
  explicit DefaultHttpClient(HttpConfig config);
  ~DefaultHttpClient();
  DefaultHttpClient(const DefaultHttpClient&) = delete;
  DefaultHttpClient& operator=(const DefaultHttpClient&) = delete;

  const HttpConfig& Config() const { return config_; }

  // Sends the request as it stands (already signed) and returns the answer, a 3xx included, or
  // the transport's error. An answer whose body broke off part-way is returned with that error
  // in place of its body. Fails without sending for an endpoint that is not "https://" ("... only
  // https endpoints are allowed"), and with "... answer body larger than 16 MiB" for an answer
  // that passes kMaxAnswerBytes. A `context` that ends stops the exchange within
  // net::kContextPoll, and the call fails with "<method> <url>: " and the context's cause.
  Result<DefaultHttpResponse> SyncInvokeHttp(const DefaultHttpRequest& request,
                                             const Context& context = Context::Background()) const;

 private:
  // The trusted certificate authority and the idle easy handles (kept out of this header, which
  // many include, with libcurl's).
  struct Transfers;

  const HttpConfig config_;
  const std::unique_ptr<Transfers> transfers_;
};

// The pieces of the wire request, exposed for tests.

// "x-sdk-date" -> "X-Sdk-Date"; a name holding bytes outside the HTTP token set stays unchanged.
std::string canonicalHeaderKey(std::string_view name);
// Parameters sorted by name, form-encoded, "=" trimmed from both ends, "=&" -> "&", "+" -> "%20".
std::string wireQueryString(const std::map<std::string, QueryParam>& params);
// The path as sent: bytes that would end the path or break the request line ("?", "#", "%",
// spaces, controls, non-ASCII) are percent-encoded; everything else is sent as signed.
std::string wirePath(std::string_view path);

}  // namespace quelt::cloud_sdk::core
