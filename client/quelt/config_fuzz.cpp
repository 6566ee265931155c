// Connection strings come from settings a user typed: reading any text must not crash, a string
// that reads must read back to itself through Url, and settings of any bytes must survive Url and
// NewConfig exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/quelt/config.h"

namespace {

using quelt::client::quelt::Config;
using quelt::client::quelt::NewConfig;

// An empty catalog or engine is written as its default, so only non-empty ones come back as
// they were.
void ExpectRoundTrip(const Config& config) {
  if (config.Catalog.empty() || config.EngineType.empty()) return;
  auto again = NewConfig(config.Url());
  if (!again || !(*again == config)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto config = NewConfig(text)) ExpectRoundTrip(*config);

  // The same bytes as eight settings, split at each 0xFF.
  Config settings;
  std::string* fields[] = {&settings.Region,    &settings.ProjectId, &settings.Catalog,
                           &settings.Database,  &settings.QueueName, &settings.AccessKey,
                           &settings.SecretKey, &settings.EngineType};
  size_t field = 0;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) == 0xFF) {
      if (++field == std::size(fields)) break;
    } else {
      fields[field]->push_back(c);
    }
  }
  ExpectRoundTrip(settings);
  return 0;
}
