// Type names come from the service's schema: any text must parse or fail cleanly, and a parsed
// decimal or character type must read back to the same type from its own name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/datatype/data_type_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelt::client::datatype;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto type = NewDataTypeParser().ParseDataType(text);
  if (!type) return 0;
  const std::string name = (*type)->Name();
  auto again = NewDataTypeParser().ParseDataType(name);
  if (!again) std::abort();
  const TypeID id = (*type)->ID();
  // A primitive named TYPE_UNKNOWN cannot occur, and every other name maps back to its code.
  if ((*again)->ID() != id || (*again)->Name() != name) std::abort();
  return 0;
}
