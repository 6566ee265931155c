// The signed HTTP client: carries one typed API call from a request record to a response record.
// An operation describes its call with an HttpRequestDef (where each request field goes, which
// method, path and content type, which record to fill); Sync builds the request, has the
// credential sign it, sends it and maps the answer. A client is built once with
// HcHttpClientBuilder and may then serve concurrent calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud-sdk/core/credentials.h"
#include "cloud-sdk/core/http_client.h"
#include "cloud-sdk/core/http_config.h"
#include "cloud-sdk/core/request.h"
#include "cloud-sdk/core/response.h"
#include "common/result.h"

namespace quelt::cloud_sdk::core {

struct Region {
  std::string Id;
  std::vector<std::string> Endpoints;
};

enum class LocationType : int {
  Header = 1,
  Path = 2,
  Query = 4,
  Body = 8,
  Form = 16,        // not used
  HostPrefix = 32,  // not used
};

struct FieldDef {
  ::quelt::cloud_sdk::core::LocationType LocationType;
  std::string Name;     // the field's name in the request record
  std::string JsonTag;  // the name on the wire: placeholder, header or parameter
  std::string KindName;
};

// The value one request field contributes: text (an enumeration gives its text) or a body.
struct RequestField {
  bool optional = true;
  std::optional<Body> value;  // absent field: nullopt
};

// What Sync needs of a request record: its fields by name.
class RequestRecord {
 public:
  virtual ~RequestRecord() = default;
  // A name the record does not have reads as an absent required field.
  virtual RequestField Field(std::string_view name) const = 0;
};

struct HttpRequestDef {
  std::string Method;
  std::string Path;
  std::string ContentType;
  std::vector<FieldDef> RequestFields;
  std::vector<FieldDef> ResponseFields;
  std::shared_ptr<ResponseRecord> Response;  // a fresh record for every call
};

class HcHttpClient {
 public:
  HcHttpClient(std::vector<std::string> endpoints, std::shared_ptr<ICredential> credential,
               std::shared_ptr<DefaultHttpClient> httpClient,
               std::shared_ptr<const ErrorHandler> errorHandler,
               std::map<std::string, std::string> extraHeaders = {});

  // The definition's response record, filled, or one error. On a host name that cannot be
  // resolved the call moves on to the next endpoint, for good. `context` ends the exchange in
  // flight (DefaultHttpClient::SyncInvokeHttp).
  Result<std::shared_ptr<ResponseRecord>> Sync(const RequestRecord& request,
                                               const HttpRequestDef& definition,
                                               const Context& context = Context::Background());

  const std::vector<std::string>& Endpoints() const { return endpoints_; }
  int32_t EndpointIndex() const { return endpointIndex_.load(); }
  const ICredential& Credential() const { return *credential_; }

 private:
  Result<DefaultHttpRequest> buildRequest(const RequestRecord& request,
                                          const HttpRequestDef& definition) const;

  const std::vector<std::string> endpoints_;
  std::atomic<int32_t> endpointIndex_{0};
  const std::shared_ptr<ICredential> credential_;
  const std::map<std::string, std::string> extraHeaders_;
  const std::shared_ptr<DefaultHttpClient> httpClient_;
  const std::shared_ptr<const ErrorHandler> errorHandler_;
};

class HcHttpClientBuilder {
 public:
  // Accepts "basic.Credentials" only, with DefaultErrorHandler.
  HcHttpClientBuilder();

  HcHttpClientBuilder& WithRegion(Region region);
  HcHttpClientBuilder& WithCredential(std::shared_ptr<ICredential> credential);
  HcHttpClientBuilder& WithHttpConfig(HttpConfig config);
  HcHttpClientBuilder& WithErrorHandler(std::shared_ptr<const ErrorHandler> handler);

  Result<std::shared_ptr<HcHttpClient>> Build();
  // Build, with anything thrown inside turned into its error.
  Result<std::shared_ptr<HcHttpClient>> SafeBuild();

  std::vector<std::string> CredentialsType;

 private:
  std::string derivedAuthServiceName;
  std::shared_ptr<ICredential> credentials;
  std::vector<std::string> endpoints;
  std::optional<HttpConfig> httpConfig;
  std::optional<Region> region;
  std::shared_ptr<const ErrorHandler> errorHandler;
};

inline HcHttpClientBuilder NewHcHttpClientBuilder() { return HcHttpClientBuilder(); }

}  // namespace quelt::cloud_sdk::core
