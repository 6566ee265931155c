#include "cloud-sdk/services/quelt/v1/quelt_client.h"

#include "cloud-sdk/services/quelt/v1/quelt_meta.h"

namespace quelt::cloud_sdk::services::quelt::v1 {

namespace {

template <typename Response, typename Request>
Result<Response> call(core::HcHttpClient& client, const Request& request,
                      const core::HttpRequestDef& def) {
  auto response = client.Sync(request, def);
  if (!response) return Fail(response.error());
  return *static_cast<Response*>(response->get());
}

}  // namespace

Result<CreateSqlJobResponse> QueltClient::CreateSqlJob(const CreateSqlJobRequest& request) const {
  return call<CreateSqlJobResponse>(*HcClient, request, GenReqDefForCreateSqlJob());
}

Result<ShowSqlJobStatusResponse> QueltClient::ShowSqlJobStatus(
    const ShowSqlJobStatusRequest& request) const {
  return call<ShowSqlJobStatusResponse>(*HcClient, request, GenReqDefForShowSqlJobStatus());
}

}  // namespace quelt::cloud_sdk::services::quelt::v1
