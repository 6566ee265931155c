// Basic, project-scoped credentials: an access key, a secret key and a project. They complete
// and sign every request of the client they belong to. The secret key is used only as the HMAC
// key: it never goes into a request, a log line or an error text.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cloud-sdk/core/http_client.h"
#include "cloud-sdk/core/request.h"
#include "common/result.h"

namespace quelt::cloud_sdk::core {

inline constexpr std::string_view kIamEndpointEnv = "ZIVIROVIDID_SDK_IAM_ENDPOINT";

// The identity service's endpoint: the variable's value ("https://" put in front unless it
// already starts with it), or the global default when unset or empty.
std::string GetIamEndpoint();

// What the signed HTTP client needs of a credential.
class ICredential {
 public:
  virtual ~ICredential() = default;
  // Build-time preparation for a region; returns the credential to use.
  virtual Result<std::shared_ptr<ICredential>> ProcessAuthParams(const DefaultHttpClient& client,
                                                                 const std::string& region) = 0;
  // Adds the project to the request, fills its placeholders and signs it.
  virtual Result<DefaultHttpRequest> ProcessAuthRequest(const DefaultHttpClient& client,
                                                        DefaultHttpRequest request) const = 0;
  virtual std::string TypeName() const = 0;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

class Credentials : public ICredential, public std::enable_shared_from_this<Credentials> {
 public:
  std::string IamEndpoint;
  std::string AK;
  std::string SK;  // secret: never printed
  std::string ProjectId;
  std::string SecurityToken;
  Clock Now;  // the signing time; the system clock when empty

  // With an empty ProjectId, looks the region's project up at the identity service (once per
  // access key and region for the whole process) and stores it.
  Result<std::shared_ptr<ICredential>> ProcessAuthParams(const DefaultHttpClient& client,
                                                         const std::string& region) override;
  Result<DefaultHttpRequest> ProcessAuthRequest(const DefaultHttpClient& client,
                                                DefaultHttpRequest request) const override;
  std::string TypeName() const override { return "basic.Credentials"; }
};

// The error of a credentials build; its text is {"ErrorMessage": "<message>"}, the message
// inserted as it is.
struct CredentialsTypeError {
  std::string ErrorMessage;
  std::string Error() const;
};

class CredentialsBuilder {
 public:
  CredentialsBuilder();  // IamEndpoint from GetIamEndpoint, no errors recorded
  CredentialsBuilder& WithAk(std::string ak);
  CredentialsBuilder& WithSk(std::string sk);
  CredentialsBuilder& WithProjectId(std::string projectId);
  // The credentials, or a CredentialsTypeError listing every recorded problem, each followed by
  // "; ".
  Result<std::shared_ptr<Credentials>> SafeBuild() const;

 private:
  Credentials credentials_;
  std::map<std::string, std::string> errorMap_;
};

inline CredentialsBuilder NewCredentialsBuilder() { return CredentialsBuilder(); }

// Test support: forgets every project found by lookups so far.
void resetProjectCacheForTest();

}  // namespace quelt::cloud_sdk::core
