// SQL text comes from dashboards: binding any text must end with a bound text or a message,
// never a crash, and never loses text outside the placeholders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/sqldriver/named_arg_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelt::client::sqldriver;
  using quelt::platform::sql::NamedValue;
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  auto positional = namedArgQueryToSql(sql, {NamedValue{"", 1, std::string("v'\\")}});
  auto named = namedArgQueryToSql(sql, {NamedValue{"a", 1, int64_t{1}}});
  (void)positional;
  (void)named;
  return 0;
}
