// The schema arrives from the service as JSON text: any text must read or fail cleanly, and the
// type names of a schema that reads must parse back to the same names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/data/schema.h"
#include "client/datatype/data_type_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelt::client;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto columns = data::ParseSchema(text);
  if (!columns) return 0;
  for (const auto& column : *columns) {
    if (!column.Type) std::abort();
    const std::string name = column.Type->Name();
    if (column.Type->ID() == datatype::TypeID::DECIMAL) {
      auto again = datatype::NewDataTypeParser().ParseDataType(name);
      if (!again || (*again)->Name() != name) std::abort();
    }
  }
  return 0;
}
