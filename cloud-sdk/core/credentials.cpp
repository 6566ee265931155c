/*
 * Builds access-key credentials and uses them to sign requests, looking up the project id when
 * none was given. CredentialsBuilder collects input errors and reports them together in SafeBuild.
 * ProcessAuthParams fills an empty ProjectId through lookupProject, which asks the identity
 * service once and then answers from a process-wide cache. The lookup signs its own request
 * through ProcessAuthRequest, the same path that other requests take. ProcessAuthParams therefore
 * has to run first if a request is to carry the project id.
 */
#include "cloud-sdk/core/credentials.h"

#include <cstdlib>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud-sdk/core/endpoints.h"
#include "cloud-sdk/core/json_decode.h"
#include "cloud-sdk/core/response.h"
#include "cloud-sdk/core/signer.h"
#include "common/json_reader.h"

namespace quelt::cloud_sdk::core {

namespace {

// The one algorithm that ProcessAuthRequest accepts.
constexpr std::string_view kHmacSha256 = "HmacSHA256";

// Projects found by lookups, by access key and region; filled once per key, never emptied.
struct ProjectCache {
  // Guards projects: readers share the lock, while inserting and clearing take it exclusively.
  std::shared_mutex mutex;
  std::unordered_map<std::string, std::string> projects;
};

ProjectCache& projectCache() {
  // Created on first use; the language makes this initialization thread-safe.
  static ProjectCache cache;
  return cache;
}

constexpr std::string_view kSetProjectManually =
    "basic.NewCredentialsBuilder().WithAk(ak).WithSk(sk).WithProjectId(projectId).SafeBuild()";

// Both members are optional so that a missing or null JSON value stays distinct from an empty
// string.
struct Project {
  std::optional<std::string> id;
  std::optional<std::string> name;
};

// Reads the "projects" array and ignores other members. A missing or null array gives an empty
// list, which lookupProject reports as no project found; a value of the wrong JSON type is an
// error.
Result<std::vector<Project>> decodeProjects(std::string_view body) {
  auto members = objectMembers(body, "KeystoneListProjectsResponse");
  if (!members) return Fail(members.error());
  std::vector<Project> projects;
  for (const RawMember& member : *members) {
    if (member.key != "projects") continue;
    // If the member occurs more than once, the last one replaces what was read before.
    projects.clear();
    const auto list = nlohmann::json::parse(member.raw);  // valid: objectMembers checked it
    if (list.is_null()) continue;
    if (!list.is_array()) {
      return Fail("cannot decode member \"projects\": want an array, got " + JsonKind(list));
    }
    for (const auto& element : list) {
      // A null element is accepted and becomes a project without id or name, so it still counts
      // towards the number of projects.
      if (!element.is_object() && !element.is_null()) {
        return Fail("cannot decode member \"projects\": want an array of objects, got " +
                    JsonKind(element));
      }
      Project project;
      if (element.is_object()) {
        for (const char* key : {"id", "name"}) {
          auto found = element.find(key);
          if (found == element.end() || found->is_null()) continue;
          if (!found->is_string()) {
            return Fail(std::string("cannot decode member \"") + key + "\": want a string, got " +
                        JsonKind(*found));
          }
          (key[0] == 'i' ? project.id : project.name) = found->get<std::string>();
        }
      }
      projects.push_back(std::move(project));
    }
  }
  return projects;
}

// Returns the project id for a region, from the cache or by asking the identity service. Exactly
// one project must come back: none or several is an error that tells the caller to set the id by
// hand. Failures are not cached, so a later call asks again.
Result<std::string> lookupProject(const Credentials& credentials, const DefaultHttpClient& client,
                                  const std::string& region) {
  const std::string key = credentials.AK + region;
  {
    // The shared lock ends with this block, so it is not held during the HTTP request and other
    // lookups can go on.
    std::shared_lock lock(projectCache().mutex);
    if (auto found = projectCache().projects.find(key); found != projectCache().projects.end()) {
      return found->second;
    }
  }

  DefaultHttpRequest request;
  request.endpoint = credentials.IamEndpoint;
  request.path = "/v3/projects";
  request.method = "GET";
  // The region name serves as the filter on project names.
  request.queryParams["name"] = region;
  request.signingAlgorithm = client.Config().SigningAlgorithm;
  // Called from ProcessAuthParams, ProjectId is still empty at this point, so the lookup request
  // goes out without a project header.
  auto signedRequest = credentials.ProcessAuthRequest(client, std::move(request));
  if (!signedRequest) {
    return Fail(fmt::format("failed to get project id of region '{}' automatically: {}", region,
                            signedRequest.error().message()));
  }

  auto failed = [&](const Error& error) {
    return Fail(
        fmt::format("failed to get project id of region '{}' automatically, "
                    "X-IAM-Trace-Id={}, {}",
                    region, "", error.message()));
  };
  auto response = client.SyncInvokeHttp(*signedRequest);
  if (!response) return failed(response.error());
  // A status of 400 or above arrives as a response, not as a failed call, and has to be turned
  // into an error here.
  if (response->GetStatusCode() >= 400) return failed(NewServiceResponseError(*response).AsError());
  auto body = response->GetBodyBytes();
  if (!body) return failed(body.error());
  auto projects = decodeProjects(*body);
  if (!projects) return failed(projects.error());
  const std::string traceId = response->GetHeader("X-IAM-Trace-Id");

  if (projects->empty()) {
    return Fail(fmt::format(
        "failed to get project id of region '{}' automatically, X-IAM-Trace-Id={}, confirm that "
        "the project exists in your account, or set project id manually: {}",
        region, traceId, kSetProjectManually));
  }
  // Two projects with ids p1 and p2 are listed as [p1,p2], so that the user can pick one.
  if (projects->size() > 1) {
    std::string ids;
    for (const Project& project : *projects) {
      if (!ids.empty()) ids.push_back(',');
      ids += project.id.value_or("");
    }
    return Fail(
        fmt::format("multiple project ids found: [{}], X-IAM-Trace-Id={}, please select "
                    "one when initializing the credentials: {}",
                    ids, traceId, kSetProjectManually));
  }
  const std::string id = projects->front().id.value_or("");
  {
    std::unique_lock lock(projectCache().mutex);
    // If two threads looked up the same key at once, emplace keeps the first entry and the second
    // insert changes nothing.
    projectCache().projects.emplace(key, id);
  }
  return id;
}

}  // namespace

std::string GetIamEndpoint() {
  // getenv needs a null-terminated string, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(kIamEndpointEnv).c_str());
  const std::string endpoint = value ? value : "";
  // An unset variable and an empty one both lead to the default endpoint.
  if (endpoint.empty()) return std::string(kDefaultIamEndpoint);
  if (endpoint.starts_with("https://")) return endpoint;
  return "https://" + endpoint;
}

Result<std::shared_ptr<ICredential>> Credentials::ProcessAuthParams(const DefaultHttpClient& client,
                                                                    const std::string& region) {
  // An id that is already set, by the builder or by an earlier call, is kept and no lookup takes
  // place.
  if (ProjectId.empty()) {
    auto project = lookupProject(*this, client, region);
    if (!project) return Fail(project.error());
    ProjectId = *project;
  }
  // shared_from_this needs an object owned by a shared_ptr, which SafeBuild provides through
  // make_shared.
  return std::static_pointer_cast<ICredential>(shared_from_this());
}

// Works on its own copy of the request and returns it with the authentication headers added. The
// project and token headers are set before signing, so the signer is given the request with them
// in place.
Result<DefaultHttpRequest> Credentials::ProcessAuthRequest(const DefaultHttpClient&,
                                                           DefaultHttpRequest request) const {
  if (!ProjectId.empty()) {
    request.autoFilledPathParams["project_id"] = ProjectId;
    request.headerParams["X-Project-Id"] = ProjectId;
  }
  if (!SecurityToken.empty()) request.headerParams["X-Security-Token"] = SecurityToken;

  if (request.signingAlgorithm != kHmacSha256) {
    // "HmacSM3", "EcdsaP256SHA256" and "SM2SM3" name signers this client does not carry.
    return Fail("unsupported signing algorithm: " + request.signingAlgorithm);
  }
  // Path parameters, including the project_id set above, must be filled in before signing, so that
  // the signature is made for the final path.
  fillParamsInPath(request);
  const Signer signer;
  // When Now is set, it supplies the signing time, which makes signatures repeatable; otherwise
  // the signer is called without a time.
  auto headers = Now ? signer.Sign(request, AK, SK, Now()) : signer.Sign(request, AK, SK);
  if (!headers) return Fail(headers.error());
  // A header of the same name that is already in the request is replaced by the signer's value.
  for (auto& [name, value] : *headers) request.headerParams[name] = std::move(value);
  return request;
}

std::string CredentialsTypeError::Error() const {
  return fmt::format("{{\"ErrorMessage\": \"{}\"}}", ErrorMessage);
}

// The endpoint is read from the environment here, so a later change of the variable does not
// affect this builder.
CredentialsBuilder::CredentialsBuilder() { credentials_.IamEndpoint = GetIamEndpoint(); }

CredentialsBuilder& CredentialsBuilder::WithAk(std::string ak) {
  // An empty key is recorded as an error and leaves the stored key alone; a later call with a
  // non-empty key removes the error again. WithSk follows the same rule.
  if (ak.empty()) {
    errorMap_["EMPTY_AK"] = "input ak cannot be an empty string";
  } else {
    credentials_.AK = std::move(ak);
    errorMap_.erase("EMPTY_AK");
  }
  return *this;
}

CredentialsBuilder& CredentialsBuilder::WithSk(std::string sk) {
  if (sk.empty()) {
    errorMap_["EMPTY_SK"] = "input sk cannot be an empty string";
  } else {
    credentials_.SK = std::move(sk);
    errorMap_.erase("EMPTY_SK");
  }
  return *this;
}

CredentialsBuilder& CredentialsBuilder::WithProjectId(std::string projectId) {
  credentials_.ProjectId = std::move(projectId);
  return *this;
}

Result<std::shared_ptr<Credentials>> CredentialsBuilder::SafeBuild() const {
  if (!errorMap_.empty()) {
    std::string message = "build credentials failed: ";
    // Each text is followed by "; ", so an empty ak alone gives "build credentials failed: input
    // ak cannot be an empty string; ".
    for (const auto& [key, text] : errorMap_) message += text + "; ";
    const CredentialsTypeError error{std::move(message)};
    // The error carries the formatted text and the typed CredentialsTypeError side by side.
    return Fail(Error(error.Error(), error));
  }
  // The credentials are copied, so further calls on the builder do not change an object it has
  // already built.
  return std::make_shared<Credentials>(credentials_);
}

void resetProjectCacheForTest() {
  // Clearing needs the exclusive lock, because lookups may be reading the map.
  std::unique_lock lock(projectCache().mutex);
  projectCache().projects.clear();
}

}  // namespace quelt::cloud_sdk::core
