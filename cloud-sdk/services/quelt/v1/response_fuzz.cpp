// Feeds arbitrary bytes to the decoders of the SQL service's answers: the two response records
// and the service error record. None may crash, hang or read out of bounds, whatever the service
// (or something pretending to be it) sends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud-sdk/core/response.h"
#include "cloud-sdk/services/quelt/v1/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace v1 = quelt::cloud_sdk::services::quelt::v1;
  const std::string body(reinterpret_cast<const char*>(data), size);
  v1::ShowSqlJobStatusResponse status;
  (void)status.DecodeJson(body);
  v1::CreateSqlJobResponse created;
  (void)created.DecodeJson(body);
  const quelt::cloud_sdk::core::DefaultHttpResponse response(500, {}, body);
  (void)quelt::cloud_sdk::core::NewServiceResponseError(response).Error();
  return 0;
}
