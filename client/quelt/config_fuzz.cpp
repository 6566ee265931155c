// Connection strings come from settings a user typed: reading any text must not crash, and a
// string that reads must read back to itself through Url unless a value holds "&".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/quelt/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelt::client::quelt;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = NewConfig(text);
  if (!config) return 0;
  if (config->Catalog.empty() || config->EngineType.empty()) return 0;
  auto again = NewConfig(config->Url());
  if (!again || !(*again == *config)) std::abort();
  return 0;
}
