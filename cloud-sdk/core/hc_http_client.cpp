/*
 * Turns a request record and its definition into a signed HTTP exchange and a filled response
 * record. Sync has buildRequest assemble and sign the request, sends it through the shared HTTP
 * client and passes the answer to MapResponse. The builder checks the credential's type, lets the
 * credential prepare itself for the region and then creates the client. After construction the
 * endpoint index is the one member that changes; concurrent calls share it, and it only moves
 * forward.
 */
#include "cloud-sdk/core/hc_http_client.h"

#include <cctype>

#include <fmt/format.h>

#include "cloud-sdk/core/endpoints.h"

namespace quelt::cloud_sdk::core {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, so the bytes are made unsigned
    // first.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The text of a non-body field; a body record placed in a header or path prints as JSON.
std::string fieldText(const Body& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* record = std::get_if<nlohmann::ordered_json>(&value)) {
    // A JSON string is unwrapped so that it travels without quotes. Other values are printed
    // compactly, with invalid UTF-8 replaced, because the default handling would throw.
    return record->is_string()
               ? record->get<std::string>()
               : record->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return {};
}

}  // namespace

HcHttpClient::HcHttpClient(std::vector<std::string> endpoints,
                           std::shared_ptr<ICredential> credential,
                           std::shared_ptr<DefaultHttpClient> httpClient,
                           std::shared_ptr<const ErrorHandler> errorHandler,
                           std::map<std::string, std::string> extraHeaders)
    : endpoints_(std::move(endpoints)),
      credential_(std::move(credential)),
      extraHeaders_(std::move(extraHeaders)),
      httpClient_(std::move(httpClient)),
      errorHandler_(std::move(errorHandler)) {}

Result<DefaultHttpRequest> HcHttpClient::buildRequest(const RequestRecord& record,
                                                      const HttpRequestDef& definition) const {
  // The index is read once, so the bounds check and the access below agree even if another call
  // advances it in between. A client without endpoints fails here.
  const int32_t index = endpointIndex_.load();
  if (index < 0 || static_cast<size_t>(index) >= endpoints_.size()) {
    return Fail("no endpoint to send the request to");
  }
  DefaultHttpRequest request;
  request.endpoint = endpoints_[index];
  request.method = definition.Method;
  request.path = definition.Path;
  request.signingAlgorithm = httpClient_->Config().SigningAlgorithm;

  std::string userAgent(kUserAgent);
  for (const auto& [name, value] : extraHeaders_) {
    // An extra User-Agent does not replace the product token but is appended to it after a
    // semicolon. Other extra headers are set first, so a request field with the same header name
    // overrides them.
    if (equalsIgnoreCase(name, "User-Agent")) {
      userAgent += ";" + value;
    } else {
      request.headerParams[name] = value;
    }
  }
  request.headerParams["User-Agent"] = userAgent;

  for (const FieldDef& field : definition.RequestFields) {
    RequestField value = record.Field(field.Name);
    if (!value.value) {
      // An absent optional field is left out, while an absent required one ends the call before
      // anything is sent.
      if (value.optional) continue;
      return Fail("request field " + field.Name + " read null value");
    }
    switch (field.LocationType) {
      case LocationType::Header:
        request.headerParams[field.JsonTag] = fieldText(*value.value);
        break;
      case LocationType::Path:
        request.pathParams[field.JsonTag] = fieldText(*value.value);
        break;
      case LocationType::Query:
        request.queryParams[field.JsonTag] = fieldText(*value.value);
        break;
      case LocationType::Body:
        request.body = std::move(*value.value);
        break;
      case LocationType::Form:
      case LocationType::HostPrefix:
        break;  // no operation of this client uses them
    }
  }

  const bool noBody = std::holds_alternative<std::monostate>(request.body);
  // The header is dropped only if the configuration asks for it, the method is GET and there is no
  // body. This has to be settled before signing, since headers can be part of the signature.
  if (!definition.ContentType.empty() && !(httpClient_->Config().IgnoreContentTypeForGetRequest &&
                                           request.method == "GET" && noBody)) {
    request.headerParams["Content-Type"] = definition.ContentType;
  }
  fillParamsInPath(request);
  // A request that brings its own Authorization header bypasses the credential: no project is
  // added and nothing is signed. Its path parameters have been filled just above.
  if (request.headerParams.contains("Authorization")) return request;
  return credential_->ProcessAuthRequest(*httpClient_, std::move(request));
}

Result<std::shared_ptr<ResponseRecord>> HcHttpClient::Sync(const RequestRecord& record,
                                                           const HttpRequestDef& definition,
                                                           const Context& context) {
  while (true) {
    // The request is rebuilt on each pass because the endpoint may have changed, and the new one
    // needs its own signature.
    auto request = buildRequest(record, definition);
    if (!request) return Fail(request.error());
    auto response = httpClient_->SyncInvokeHttp(*request, context);
    if (!response) {
      const auto* transport = response.error().As<TransportError>();
      int32_t index = endpointIndex_.load();
      // Only an unresolved host name leads to another attempt; the request has then reached no
      // server, so repeating it cannot run it twice. With two endpoints, index 0 moves to 1, and a
      // failure at 1 is returned because 1 is not below 1.
      if (transport != nullptr && transport->hostNotResolved &&
          index < static_cast<int32_t>(endpoints_.size()) - 1) {
        // Move on unless a concurrent call already has; never back.
        endpointIndex_.compare_exchange_strong(index, index + 1);
        continue;
      }
      return Fail(response.error());
    }
    if (!definition.Response) return Fail("the request definition has no response record");
    auto mapped = MapResponse(*request, *response, errorHandler_.get(), *definition.Response);
    if (!mapped) return Fail(mapped.error());
    // The caller gets the definition's own record, so calls sharing one definition would share
    // their result as well.
    return definition.Response;
  }
}

HcHttpClientBuilder::HcHttpClientBuilder()
    : CredentialsType{"basic.Credentials"}, errorHandler(std::make_shared<DefaultErrorHandler>()) {}

HcHttpClientBuilder& HcHttpClientBuilder::WithRegion(Region value) {
  region = std::move(value);
  return *this;
}

HcHttpClientBuilder& HcHttpClientBuilder::WithCredential(std::shared_ptr<ICredential> value) {
  credentials = std::move(value);
  return *this;
}

HcHttpClientBuilder& HcHttpClientBuilder::WithHttpConfig(HttpConfig value) {
  httpConfig = std::move(value);
  return *this;
}

HcHttpClientBuilder& HcHttpClientBuilder::WithErrorHandler(
    std::shared_ptr<const ErrorHandler> handler) {
  errorHandler = std::move(handler);
  return *this;
}

Result<std::shared_ptr<HcHttpClient>> HcHttpClientBuilder::Build() {
  const HttpConfig config = httpConfig.value_or(DefaultHttpConfig());
  auto httpClient = std::make_shared<DefaultHttpClient>(config);
  if (!credentials) {
    // Environment, profile and metadata-service credentials are not carried by this client.
    return Fail("no credentials given");
  }
  const std::string typeName = credentials->TypeName();
  bool accepted = false;
  // The type is compared by its exact name, and one match in the list is enough.
  for (const auto& name : CredentialsType) accepted = accepted || name == typeName;
  if (!accepted) {
    std::string names;
    for (const auto& name : CredentialsType) {
      if (!names.empty()) names.push_back(' ');
      names += name;
    }
    return Fail(fmt::format("need credential type is [{}], actually is {}", names, typeName));
  }
  std::shared_ptr<ICredential> credential = credentials;
  // Without a region the endpoint list stays empty and the credential is not prepared; the build
  // still succeeds, but buildRequest then refuses every call.
  if (region) {
    endpoints = region->Endpoints;
    // This may send a request to the identity service when the project is not set, so building can
    // take time and fail on the network. The credential it returns is the one the client keeps.
    auto prepared = credential->ProcessAuthParams(*httpClient, region->Id);
    if (!prepared) return Fail(prepared.error());
    credential = *prepared;
  }
  for (auto& endpoint : endpoints) {
    if (!endpoint.starts_with("http")) endpoint = "https://" + endpoint;
  }
  return std::make_shared<HcHttpClient>(endpoints, credential, httpClient, errorHandler);
}

Result<std::shared_ptr<HcHttpClient>> HcHttpClientBuilder::SafeBuild() {
  try {
    return Build();
  } catch (const std::exception& error) {
    return Fail(error.what());
  }
}

}  // namespace quelt::cloud_sdk::core
