/*
 * Describes two HTTP calls as data, with no argument values: request fields are given as text
 * names, and {project_id} has no RequestFields entry in either definition.
 */
#include "cloud-sdk/services/quelt/v1/quelt_meta.h"

#include "cloud-sdk/services/quelt/v1/model.h"

namespace quelt::cloud_sdk::services::quelt::v1 {

core::HttpRequestDef GenReqDefForCreateSqlJob() {
  core::HttpRequestDef def;
  def.Method = "POST";
  def.Path = "/v1.0/{project_id}/jobs/submit-job";
  def.ContentType = "application/json";
  def.RequestFields = {{core::LocationType::Body, "Body", "body", "CreateSqlJobRequestBody"}};
  def.Response = std::make_shared<CreateSqlJobResponse>();
  return def;
}

core::HttpRequestDef GenReqDefForShowSqlJobStatus() {
  core::HttpRequestDef def;
  def.Method = "GET";
  def.Path = "/v1.0/{project_id}/jobs/{job_id}/status";
  def.ContentType = "application/json";
  // The third string repeats the {job_id} placeholder in Path, so the two have to change together.
  def.RequestFields = {{core::LocationType::Path, "JobId", "job_id", "string"}};
  def.Response = std::make_shared<ShowSqlJobStatusResponse>();
  return def;
}

}  // namespace quelt::cloud_sdk::services::quelt::v1
