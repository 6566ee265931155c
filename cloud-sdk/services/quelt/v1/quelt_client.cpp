/*
 * Runs both job operations as a check followed by a send. The ids bound for the path are tested
 * first, and a failed test returns before Sync is reached; otherwise the request goes to the
 * shared HTTP client with a definition generated for that call.
 */
#include "cloud-sdk/services/quelt/v1/quelt_client.h"

#include "cloud-sdk/core/credentials.h"
#include "cloud-sdk/services/quelt/v1/path_segment.h"
#include "cloud-sdk/services/quelt/v1/quelt_meta.h"

namespace quelt::cloud_sdk::services::quelt::v1 {

namespace {

// The downcast is unchecked, so `def` must be the definition whose answer record is a `Response`.
// The result is a copy, independent of the record `response` holds.
template <typename Response, typename Request>
Result<Response> call(core::HcHttpClient& client, const Request& request,
                      const core::HttpRequestDef& def, const Context& context) {
  auto response = client.Sync(request, def, context);
  if (!response) return Fail(response.error());
  return *static_cast<Response*>(response->get());
}

// The project fills the first segment of every path; it may have been looked up at the identity
// service, so it is checked at each call.
Result<void> checkProject(const core::HcHttpClient& client) {
  const auto* credentials = dynamic_cast<const core::Credentials*>(&client.Credential());
  // Credentials of another type have no ProjectId to test, so they pass.
  if (credentials == nullptr) return Ok();
  return CheckPathSegment("project id", credentials->ProjectId);
}

}  // namespace

Result<CreateSqlJobResponse> QueltClient::CreateSqlJob(const CreateSqlJobRequest& request,
                                                       const Context& context) const {
  if (auto project = checkProject(*HcClient); !project) return Fail(project.error());
  return call<CreateSqlJobResponse>(*HcClient, request, GenReqDefForCreateSqlJob(), context);
}

Result<ShowSqlJobStatusResponse> QueltClient::ShowSqlJobStatus(
    const ShowSqlJobStatusRequest& request, const Context& context) const {
  if (auto project = checkProject(*HcClient); !project) return Fail(project.error());
  if (auto job = CheckPathSegment("job id", request.JobId); !job) return Fail(job.error());
  return call<ShowSqlJobStatusResponse>(*HcClient, request, GenReqDefForShowSqlJobStatus(),
                                        context);
}

}  // namespace quelt::cloud_sdk::services::quelt::v1
