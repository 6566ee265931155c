// The value path in one process: a million rows of ten mixed columns, as result text in memory,
// turned into the Arrow bytes of the answer. Three ways over the same bytes, in the same run:
// the record splitter alone (the floor), the direct path (each value parsed from its text
// straight into its field), and the path through records, plain values and holders that drivers
// without text still take. A fourth case turns a million-row long time series of ten series
// into wide frames.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/brumo/csv_parse_reader.h"
#include "client/brumo/csv_reader.h"
#include "client/datatype/data_type_parser.h"
#include "client/quelt/reader.h"
#include "client/sqldriver/reader.h"
#include "pkg/converters/converters.h"
#include "platform/frames/arrow.h"
#include "platform/sql/db.h"
#include "platform/sqlds/converter.h"
#include "platform/sqlds/long_to_wide.h"
#include "testing/text_result_driver.h"

namespace {

using namespace quelt;
namespace sql = platform::sql;
namespace frames = platform::frames;

// Sizes the result text, the driver's row hint and the long series, and is the item count behind
// the reported rates.
constexpr int64_t kRows = 1'000'000;
const std::string kNull = "\xC2\xA0\x08\xEF\xBB\xBF";

// The ten columns of the end-to-end benchmark's query, as the service writes them.
const std::vector<std::pair<const char*, const char*>> kColumns = {
    {"id", "BIGINT"},           {"amount", "DOUBLE"},    {"name", "STRING"}, {"even", "BOOLEAN"},
    {"bucket", "INT"},          {"weekday", "SMALLINT"}, {"day", "DATE"},    {"ts", "TIMESTAMP"},
    {"price", "DECIMAL(18,2)"}, {"note", "STRING"},
};

// Built once, on the first call. A benchmark must therefore call it before its timed loop, or the
// first iteration also pays for the generation.
const std::string& ResultText() {
  static const std::string text = [] {
    std::string out;
    // The longest row is 87 bytes, so a million rows fit without the string growing.
    out.reserve(size_t{110} << 20);
    const auto start = std::chrono::sys_days(std::chrono::year(2024) / 1 / 1);
    char line[256];
    for (int64_t i = 0; i < kRows; ++i) {
      // 2024 has 366 days, so the dates run from 2024-01-01 to 2024-12-30, and row 365 starts
      // again at the first.
      const std::chrono::year_month_day day{start + std::chrono::days(i % 365)};
      // Milliseconds since the epoch, one second apart: row 0 gives 1704067200000 and row 1 gives
      // 1704067201000.
      const int64_t ms =
          (std::chrono::sys_seconds(start) + std::chrono::seconds(i)).time_since_epoch().count() *
          1000;
      // Writes nine columns and the comma before the tenth. Row 7 becomes
      // 7,17.5,name-7,false,7,0,2024-01-08,1704067207000,7.00, and the note is appended below.
      const int n = std::snprintf(
          line, sizeof line, "%lld,%.1f,name-%lld,%s,%lld,%lld,%04d-%02u-%02u,%lld,%lld.00,",
          static_cast<long long>(i), static_cast<double>(i) * 2.5, static_cast<long long>(i),
          i % 2 == 0 ? "true" : "false", static_cast<long long>(i % 100),
          static_cast<long long>(i % 7), static_cast<int>(day.year()),
          static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()),
          static_cast<long long>(ms), static_cast<long long>(i));
      out.append(line, static_cast<size_t>(n));
      if (i % 5 == 0) {
        out += kNull;
      } else {
        out += "note ";
        out += std::to_string(i);
      }
      out += '\n';
    }
    return out;
  }();
  return text;
}

// One result object in memory, split by the real record splitter.
class MemoryRecords final : public client::brumo::BrumoReader {
 public:
  // reader_ is built from source_, so source_ must stay declared first.
  explicit MemoryRecords(std::string_view text)
      : source_(text), reader_(client::brumo::NewDialectReader(source_, {})) {}
  Result<void> Close() override { return Ok(); }
  Result<bool> NextObj() override { return false; }
  // Turns the splitter's condition into the reader interface: no condition is a record, end of
  // input is an ordinary answer taken from ReadTookInput, and anything else is a failure.
  Result<bool> Read(std::vector<std::string_view>* record) override {
    std::optional<Error> condition = reader_.Read(record);
    if (!condition) return true;
    if (client::brumo::IsEOF(*condition)) return reader_.ReadTookInput();
    return Fail(*condition);
  }

 private:
  client::brumo::StringSource source_;
  client::brumo::Reader reader_;
};

// Chooses the path for TextToArrow through CurrentResult. It keeps its last value between
// benchmarks, so each one that calls TextToArrow sets it first.
bool use_text = true;

// The driver's callback. It refills one shared static result, so a changed use_text takes effect
// at the next call.
const testing::TextResult& CurrentResult() {
  static testing::TextResult result;
  // A factory rather than a reader, because a reader is used up by one pass: each call starts
  // again at the first row.
  result.Records = [] { return std::make_unique<MemoryRecords>(ResultText()); };
  // Without this the ten columns would become twenty on the second call.
  result.Columns.clear();
  for (const auto& [name, type] : kColumns) {
    result.Columns.push_back(
        {name, *client::datatype::NewDataTypeParser().ParseDataType(type), ""});
  }
  result.RowsHint = kRows;
  // Hiding the text is what forces the slower path through plain values and holders.
  result.HideText = !use_text;
  return result;
}

// One whole answer: query the in-memory driver, build a frame from its rows, serialise the frame.
// Returns the number of Arrow bytes.
size_t TextToArrow(benchmark::State& state) {
  // This function runs once per iteration in two benchmarks, and the static keeps the driver from
  // being registered under the same name again.
  static const bool registered = bool(sql::Register(
      "value-path-bench", std::make_shared<testing::TextResultDriver>(CurrentResult)));
  auto db = sql::DB::Open("value-path-bench", "");
  if (!registered || !db) state.SkipWithError("no driver");
  auto rows = (*db)->QueryContext(Context::Background(), "select");
  auto frame = platform::sqlds::FrameFromRows(*rows, pkg::converters::QueltComputeConverters(), 0);
  if (!frame) state.SkipWithError(frame.error().message().c_str());
  (void)rows->Close();
  auto bytes = frames::MarshalArrow(std::move(*frame));
  if (!bytes) state.SkipWithError(bytes.error().message().c_str());
  return bytes->size();
}

void BM_SplitterOnly(benchmark::State& state) {
  const std::string& text = ResultText();
  for (auto _ : state) {
    MemoryRecords records(text);
    std::vector<std::string_view> record;
    int64_t count = 0;
    while (*records.Read(&record)) ++count;
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_DirectToArrow(benchmark::State& state) {
  // Called only for its effect: it builds the text before timing starts.
  ResultText();
  use_text = true;
  size_t arrow = 0;
  for (auto _ : state) arrow = TextToArrow(state);
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ResultText().size()));
  state.counters["arrow_MiB"] = static_cast<double>(arrow) / (1 << 20);
}

void BM_HoldersToArrow(benchmark::State& state) {
  // Needed here as well, since a benchmark filter can run this case alone.
  ResultText();
  use_text = false;
  for (auto _ : state) TextToArrow(state);
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ResultText().size()));
}

// A long time series as a query would give it, sorted by time: 100,000 times with ten hosts.
frames::Frame LongSeries() {
  frames::Frame frame;
  // The references below point into Fields. Reserving all three places keeps a later emplace_back
  // from moving the fields and leaving those references dangling.
  frame.Fields.reserve(3);
  auto& time = frame.Fields.emplace_back("time", frames::FieldType::Time, true);
  auto& host = frame.Fields.emplace_back("host", frames::FieldType::String, true);
  auto& value = frame.Fields.emplace_back("value", frames::FieldType::Float64, true);
  const std::string hosts[] = {"host-0", "host-1", "host-2", "host-3", "host-4",
                               "host-5", "host-6", "host-7", "host-8", "host-9"};
  for (int64_t i = 0; i < kRows; ++i) {
    // Integer division gives ten rows in a row the same second: rows 0 to 9 get 1700000000, rows
    // 10 to 19 the next. With i % 10 below, each host appears once per time.
    time.AppendTime(frames::Time(std::chrono::seconds(1'700'000'000 + i / 10)));
    (void)host.AppendString(hosts[i % 10]);
    value.AppendFloat64(static_cast<double>(i) * 0.5);
  }
  return frame;
}

void BM_LongToWide(benchmark::State& state) {
  const frames::Frame frame = LongSeries();
  for (auto _ : state) {
    auto wide = platform::sqlds::LongToWide(frame, frames::FillMissing{});
    if (!wide) state.SkipWithError(wide.error().message().c_str());
    benchmark::DoNotOptimize(wide);
  }
  // Counts the long input rows, not the rows of the wide result.
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_SplitterOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DirectToArrow)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HoldersToArrow)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LongToWide)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
