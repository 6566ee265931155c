// Test support: runs a reader over an input and writes down everything it observably does (each
// record, each condition, each diagnostic line, in order) so that two readers can be compared,
// or one checked against an expected trace.
#pragma once

#include <string>
#include <vector>

#include "client/brumo/csv_parse_param.h"

namespace quelt::client::brumo {

struct TraceInput {
  std::string data;
  Dialect dialect;
  std::vector<size_t> chunks;          // source piece sizes (see ChunkedSource)
  size_t fail_at = std::string::npos;  // source failure after this many bytes
  int reads_after_condition = 0;       // further Reads after the first condition
  // Traces the fast Reader's one deliberate difference, a quoted field still open at the end of
  // the input, as the literal rules have it: as the end of the input.
  bool open_quote_as_end = false;
};

// Events: "[f1|f2]" for a record without condition, "[f1|f2] EOF" or "[f1|f2] ERR(text)" with
// one, and "!line" for a diagnostic line, joined by " / ".
std::string TraceFast(const TraceInput& input);
std::string TraceReference(const TraceInput& input);

}  // namespace quelt::client::brumo
