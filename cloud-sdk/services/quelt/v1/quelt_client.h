// The SQL analytics service's API client: submits a statement as a job and reads a job's status.
// Both operations may be called concurrently; each call has its own definition and record.
#pragma once

#include <memory>

#include "cloud-sdk/core/hc_http_client.h"
#include "cloud-sdk/services/quelt/v1/model.h"
#include "common/result.h"

namespace quelt::cloud_sdk::services::quelt::v1 {

class QueltClient {
 public:
  explicit QueltClient(std::shared_ptr<core::HcHttpClient> hcClient)
      : HcClient(std::move(hcClient)) {}

  // The record for every answer below 400 (a rejected job included: is_success false), else the
  // transport's, the signer's or a ServiceResponseError. A project or job id that cannot be one
  // path segment (see path_segment.h) fails before anything is sent. `context` ends the request
  // in flight.
  Result<CreateSqlJobResponse> CreateSqlJob(const CreateSqlJobRequest& request,
                                            const Context& context = Context::Background()) const;
  Result<ShowSqlJobStatusResponse> ShowSqlJobStatus(
      const ShowSqlJobStatusRequest& request, const Context& context = Context::Background()) const;

  const std::shared_ptr<core::HcHttpClient> HcClient;
};

}  // namespace quelt::cloud_sdk::services::quelt::v1
