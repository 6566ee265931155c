/*
 * Drives a reader over a ChunkedSource and returns its records, conditions and diagnostic lines as
 * one string. The fast and the reference run share the Tracer format and the same loop, so equal
 * strings mean equal observed behaviour. Diagnostics raised during a Read are added before that
 * Read's record.
 */
#include "testing/csv_reference/csv_parse_trace.h"

#include <optional>
#include <string_view>

#include "client/brumo/csv_parse_reader.h"
#include "testing/csv_reference/csv_parse_reference.h"

namespace quelt::client::brumo {

namespace {

class Tracer {
 public:
  DiagnosticSink Sink() {
    // The sink holds a pointer to this Tracer, which must therefore outlive the reader and stay
    // where it is.
    return [this](std::string_view line) { Add("!" + std::string(line)); };
  }
  template <typename Fields>
  void Record(const Fields& fields, const std::optional<Error>& condition) {
    std::string event = "[";
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) event += '|';
      event += fields[i];
    }
    event += ']';
    if (condition) {
      event += IsEOF(*condition) ? " EOF" : " ERR(" + condition->message() + ")";
    }
    Add(event);
  }
  std::string text;

 private:
  void Add(const std::string& event) {
    if (!text.empty()) text += " / ";
    text += event;
  }
};

}  // namespace

std::string TraceFast(const TraceInput& input) {
  Tracer tracer;
  ChunkedSource source(input.data, input.chunks, input.fail_at);
  Reader reader = NewDialectReader(source, input.dialect, tracer.Sink());
  std::vector<std::string_view> record;
  // Stays -1 until the first condition, which makes it 0; later Reads each add 1. With
  // reads_after_condition 2, the loop ends two Reads after that condition.
  int after = -1;
  while (after < input.reads_after_condition) {
    auto condition = reader.Read(&record);
    // The message is compared too, so other malformed-text conditions stay visible in the trace.
    if (input.open_quote_as_end && condition && IsMalformedText(*condition) &&
        condition->message() == UnterminatedQuotedFieldError().message()) {
      condition = EOFError();
    }
    tracer.Record(record, condition);
    if (condition || after >= 0) ++after;
  }
  return tracer.text;
}

std::string TraceReference(const TraceInput& input) {
  Tracer tracer;
  ChunkedSource source(input.data, input.chunks, input.fail_at);
  ReferenceReader reader(source, input.dialect, tracer.Sink());
  int after = -1;
  while (after < input.reads_after_condition) {
    const auto [record, condition] = reader.Read();
    tracer.Record(record, condition);
    if (condition || after >= 0) ++after;
  }
  return tracer.text;
}

}  // namespace quelt::client::brumo
