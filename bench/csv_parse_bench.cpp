// Throughput of the delimited text reader against its literal reference, on one generated
// result-like object of about 128 MB held in memory (so the figures are the parser's, not the
// disk's). The object is generated once into bench/data/ (or $QUELT_BENCH_DATA_DIR) and reused.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "client/brumo/csv_parse_reader.h"
#include "testing/csv_reference/csv_parse_reference.h"

namespace {

using namespace quelt::client::brumo;

constexpr size_t kTargetBytes = size_t{128} << 20;
// Goes into the nullable text column bare, without quotes, in about one row out of five.
const std::string kNull = "\xC2\xA0\x08\xEF\xBB\xBF";

// A quoted field in the result dialect: backslash and quote escaped by a backslash.
void AppendQuoted(std::string* out, const std::string& text) {
  out->push_back('"');
  for (char c : text) {
    // Only these two characters get the escape, so a line feed goes out raw and one record can
    // span two lines.
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
}

// Rows of a typical dashboard result: bigint, double, text (a third of it quoted, with commas,
// quotes, backslashes and line feeds), boolean, date, timestamp, decimal, nullable text and a
// non-ASCII city name.
std::string Generate() {
  // The fixed seed makes the same build generate the same rows again, so a regenerated file gives
  // comparable figures.
  std::mt19937_64 random(42);
  const char* words[] = {"alpha",   "beta",    "gamma",    "delta",   "error",
                         "warn",    "info",    "request",  "latency", "user",
                         "host-17", "eu-west", "checkout", "timeout"};
  const char* cities[] = {"Z\xC3\xBCrich",    "\xE6\x9D\xB1\xE4\xBA\xAC",
                          "S\xC3\xA3o Paulo", "Berlin",
                          "Krak\xC3\xB3w",    "Oslo"};
  std::string out;
  out.reserve(kTargetBytes + 4096);
  char buffer[64];
  // The size is tested between rows only, so the text ends on a whole row at or just past the
  // target. The 4096 spare bytes reserved above take that last row without a reallocation.
  for (int64_t id = 0; out.size() < kTargetBytes; ++id) {
    out += std::to_string(id * 7919);
    out += ',';
    std::snprintf(buffer, sizeof buffer, "%.3f", static_cast<double>(random() % 10000000) / 7.0);
    out += buffer;
    out += ',';
    std::string text = words[random() % std::size(words)];
    for (int w = random() % 4; w > 0; --w) {
      text += ' ';
      text += words[random() % std::size(words)];
    }
    // Two cases of six are quoted. With text "beta", case 0 writes "beta, \"quoted\" part" and
    // case 1 writes "C:\\path\\beta, a line feed, then second line".
    switch (random() % 6) {
      case 0:
        AppendQuoted(&out, text + ", \"quoted\" part");
        break;
      case 1:
        AppendQuoted(&out, "C:\\path\\" + text + "\nsecond line");
        break;
      // The words hold only letters, digits, hyphens and spaces, so this text needs no quotes.
      default:
        out += text;
    }
    out += ',';
    out += random() % 2 ? "true" : "false";
    out += ',';
    // One call fills three columns: date, timestamp and decimal. Days stop at 28 so that the date
    // exists in every month, and the longest result, 33 characters, fits the buffer.
    std::snprintf(buffer, sizeof buffer, "20%02d-%02d-%02d,%lld,%lld.%02d",
                  static_cast<int>(random() % 30), static_cast<int>(random() % 12 + 1),
                  static_cast<int>(random() % 28 + 1),
                  static_cast<long long>(1700000000000 + random() % 100000000000),
                  static_cast<long long>(random() % 100000), static_cast<int>(random() % 100));
    out += buffer;
    out += ',';
    out += random() % 5 == 0 ? kNull : std::string(words[random() % std::size(words)]);
    out += ',';
    out += cities[random() % std::size(cities)];
    out += '\n';
  }
  return out;
}

// The static is filled on the first call. Both benchmarks call this before their timed loop, so
// generating and loading stay out of the figures.
const std::string& Data() {
  static const std::string data = [] {
    const char* dir = std::getenv("QUELT_BENCH_DATA_DIR");
    const std::filesystem::path path =
        std::filesystem::path(dir ? dir : QUELT_BENCH_DATA_DIR) / "result-128mb.csv";
    std::error_code error;
    // For a missing file file_size returns the largest value, which is not below the target, so
    // the error code must be tested too. A file that is long enough is reused whatever it holds:
    // delete it after changing Generate.
    if (std::filesystem::file_size(path, error) < kTargetBytes || error) {
      std::filesystem::create_directories(path.parent_path());
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before it is opened for reading below.
      std::ofstream(path, std::ios::binary) << Generate();
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
  }();
  return data;
}

void Quiet(std::string_view) {}

void BM_FastReader(benchmark::State& state) {
  const std::string& data = Data();
  size_t fields = 0;
  for (auto _ : state) {
    StringSource source(data);
    Reader reader = NewDialectReader(source, {}, Quiet);
    std::vector<std::string_view> record;
    // An empty condition means a record was read. The loop stops at the first condition, end of
    // input or failure alike.
    while (!reader.Read(&record)) {
      fields += record.size();
      benchmark::DoNotOptimize(record.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  // A full pass gives nine fields a row, so this counter should agree between the two benchmarks;
  // a difference means that one reader stopped early or split differently.
  state.counters["fields"] = static_cast<double>(fields / state.iterations());
}
BENCHMARK(BM_FastReader)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReferenceReader(benchmark::State& state) {
  const std::string& data = Data();
  size_t fields = 0;
  for (auto _ : state) {
    StringSource source(data);
    ReferenceReader reader(source, {}, Quiet);
    while (true) {
      auto [record, condition] = reader.Read();
      if (condition) break;
      fields += record.size();
      benchmark::DoNotOptimize(record.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["fields"] = static_cast<double>(fields / state.iterations());
}
BENCHMARK(BM_ReferenceReader)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
