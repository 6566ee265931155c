// Listing and error bodies come from the network: decoding any bytes must neither crash nor hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/time_text.h"
#include "storage-sdk/brumo/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelt::storage_sdk::brumo;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  ListObjectsOutput output;
  (void)decodeListObjects(body, &output);
  (void)brumoErrorFrom(500, "500 Internal Server Error", {{"Content-Type", "application/json"}},
                       body);
  (void)brumoErrorFrom(404, "404 Not Found", {{"x-amz-request-id", "r"}}, body);
  (void)quelt::ParseRfc3339(body);
  return 0;
}
