// The request definitions of the SQL job operations: method, path, content type, where each
// request field goes and a fresh response record for every call.
#pragma once

#include "cloud-sdk/core/hc_http_client.h"

namespace quelt::cloud_sdk::services::quelt::v1 {

// POST /v1.0/{project_id}/jobs/submit-job; the request's Body becomes the whole body.
::quelt::cloud_sdk::core::HttpRequestDef GenReqDefForCreateSqlJob();
// GET /v1.0/{project_id}/jobs/{job_id}/status; JobId fills {job_id}.
::quelt::cloud_sdk::core::HttpRequestDef GenReqDefForShowSqlJobStatus();

}  // namespace quelt::cloud_sdk::services::quelt::v1
