// The query JSON comes from dashboards and the HTTP API: any text must read into the query model
// or fail with a message, never crash, whatever its nesting; a model that reads writes its
// connection arguments back out as JSON that reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json_reader.h"
#include "platform/sqlds/query.h"

namespace {

void Read(std::string json) {
  using namespace quelt::platform;
  plugin::DataQuery data_query;
  data_query.RefID = "A";
  data_query.JSON = std::move(json);
  auto query = sqlds::GetQuery(data_query);
  if (!query) return;
  (void)sqlds::HasConnectionArgs(*query);
  if (!query->ConnectionArgs.empty() && !quelt::ReadJson(query->ConnectionArgs)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Read(text);
  // The same text as the members that the model reads further.
  Read(R"({"rawSql":"select 1","connectionArgs":)" + text + "}");
  Read(R"({"rawSql":"select 1","fillMode":)" + text + "}");
  return 0;
}
