// Dashboard SQL is user text: expanding any of it with the Quelt macros must end, without a
// crash, either with text or with an error, and never beyond the length limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/macros/macros.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelt::platform::sqlds;
  static const Macros macros = MergeMacros(DefaultMacros(), quelt::pkg::macros::QueltMacros());
  Query query;
  query.RawSQL.assign(reinterpret_cast<const char*>(data), size);
  query.Table = "t";
  query.Column = "c";
  query.TimeRange.From = std::chrono::system_clock::time_point(std::chrono::seconds(1709946000));
  query.TimeRange.To = std::chrono::system_clock::time_point(std::chrono::seconds(1709951400));
  const Interpolated result = Interpolate(query, macros);
  if (result.text.size() > kMaxExpandedLength && !result.error) std::abort();
  return 0;
}
