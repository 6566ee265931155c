// Differential fuzzing: the fast Reader and the literal reference must do exactly the same on
// every input (records, conditions, diagnostic lines), whatever the dialect, however the source
// splits its bytes and wherever it fails, apart from the fast Reader's one deliberate difference
// (a quoted field open at the end of the input), traced as the reference has it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/csv_reference/csv_parse_trace.h"

namespace {

using quelt::client::brumo::Dialect;

const Dialect kDialects[] = {
    {},
    {.Delimiter = '\t'},
    {.Delimiter = 0xA7},
    {.Delimiter = 0x20AC},
    {.Delimiter = 0xFFFD},
    {.Delimiter = -7},
    {.LineTerminator = "\r\n"},
    {.LineTerminator = "ab"},
    {.LineTerminator = "\n\n"},
    {.LineTerminator = "\xE2\x82\xAC"},
    {.Delimiter = '|', .EscapeChar = '\'', .QuoteChar = '\'', .LineTerminator = "\r"},
    {.Delimiter = ';', .EscapeChar = 0xA7, .QuoteChar = 0x20AC},
    {.EscapeChar = 0xFFFD},
    {.EscapeChar = -1, .QuoteChar = 0xD800},
    {.Delimiter = '"'},
    {.EscapeChar = '"'},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelt::client::brumo;
  if (size < 3) return 0;
  TraceInput input;
  input.dialect = kDialects[data[0] % std::size(kDialects)];
  input.chunks = {static_cast<size_t>(data[1] % 16) + 1, static_cast<size_t>(data[1] / 16) + 1,
                  4096};
  if (data[2] & 0x80) input.fail_at = data[2] & 0x7F;
  input.reads_after_condition = 1;
  input.open_quote_as_end = true;
  input.data.assign(reinterpret_cast<const char*>(data) + 3, size - 3);
  const std::string fast = TraceFast(input);
  const std::string reference = TraceReference(input);
  if (fast != reference) {
    std::fprintf(stderr, "fast:      %s\nreference: %s\n", fast.c_str(), reference.c_str());
    std::abort();
  }
  return 0;
}
