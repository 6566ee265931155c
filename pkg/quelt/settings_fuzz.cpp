// Settings JSON is typed by users: any text must load or fail with a message, never crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/quelt/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quelt::platform::plugin::DataSourceInstanceSettings settings;
  settings.JSONData.assign(reinterpret_cast<const char*>(data), size);
  auto config = quelt::pkg::quelt::LoadQueltConfig(settings);
  (void)config;
  return 0;
}
