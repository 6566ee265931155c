// Reading a large query result from object storage: 1 GB of delimited text in ten objects, served
// over TLS by a generator in this process (nothing is held in memory or on disk on the server
// side), read record by record through CsvReader exactly as a query does. Reports throughput and
// the process's peak resident memory after the first object and after all ten: the two stay
// close because one body is open at a time and no body is buffered whole.
#include <httplib.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "client/brumo/csv_reader.h"
#include "testing/test_pki.h"

namespace {

using namespace quelt::client::brumo;

constexpr int kObjects = 10;
constexpr std::string_view kLine = "1700000000000,web-1,eu-west,0.731245,123456789,true,\"a, b\"\n";
constexpr size_t kLinesPerObject = (100u << 20) / kLine.size();  // about 100 MiB each
constexpr size_t kObjectSize = kLinesPerObject * kLine.size();

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string ObjectKey(int i) { return fmt::format("res/part-{:05}-q1-c000.csv", i); }

// A storage server that lists the ten objects and metadata.json, and generates object bodies.
class GeneratorStorage {
 public:
  explicit GeneratorStorage(const quelt::testing::TestPki& pki)
      : server_(pki.cert_file.c_str(), pki.key_file.c_str()) {
    std::string block;
    while (block.size() + kLine.size() <= 64 * 1024) block += kLine;
    server_.Get("/bkt", [](const httplib::Request&, httplib::Response& response) {
      std::string xml = "<ListBucketResult><Name>bkt</Name><IsTruncated>false</IsTruncated>";
      xml += "<Contents><Key>res/metadata.json</Key><Size>17</Size></Contents>";
      for (int i = 0; i < kObjects; ++i) {
        xml += fmt::format("<Contents><Key>{}</Key><Size>{}</Size></Contents>", ObjectKey(i),
                           kObjectSize);
      }
      response.set_content(xml + "</ListBucketResult>", "application/xml");
    });
    server_.Get("/bkt/res/metadata.json", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"queryId":"q1"})", "application/json");
    });
    server_.Get("/bkt/res/.*\\.csv", [block](const httplib::Request&, httplib::Response& r) {
      r.set_content_provider(kObjectSize, "text/csv",
                             [block](size_t offset, size_t, httplib::DataSink& sink) {
                               const size_t n = std::min(block.size(), kObjectSize - offset);
                               sink.write(block.data(), n);
                               return true;
                             });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~GeneratorStorage() {
    server_.stop();
    thread_.join();
  }
  std::string endpoint() const { return fmt::format("https://127.0.0.1:{}", port_); }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

void BM_ReadOneGigabyteInTenObjects(benchmark::State& state) {
  const quelt::testing::TestPki pki = quelt::testing::MakeTestPki();
  GeneratorStorage storage(pki);
  setenv("QUELT_STORAGE_ENDPOINT", storage.endpoint().c_str(), 1);
  setenv("SSL_CERT_FILE", pki.ca_file.c_str(), 1);
  const Config config{.Region = "local-1", .AccessKey = "ak", .SecretKey = "sk"};

  double afterFirst = 0;
  size_t records = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto reader = NewCsvReader("brumo://bkt/res", config);
    if (!reader) {
      state.SkipWithError(reader.error().message().c_str());
      return;
    }
    std::vector<std::string_view> record;
    while (true) {
      auto more = (*reader)->Read(&record);
      if (!more) {
        state.SkipWithError(more.error().message().c_str());
        return;
      }
      if (!*more) break;
      ++records;
      for (auto field : record) bytes += field.size() + 1;
      if (records == kLinesPerObject) afterFirst = PeakRssMiB();
    }
    (void)(*reader)->Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(kObjectSize) * kObjects *
                          static_cast<int64_t>(state.iterations()));
  state.SetItemsProcessed(static_cast<int64_t>(records));
  state.counters["objects"] = kObjects;
  state.counters["result_MiB"] = static_cast<double>(kObjectSize) * kObjects / (1 << 20);
  state.counters["peak_rss_after_first_object_MiB"] = afterFirst;
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_ReadOneGigabyteInTenObjects)->Unit(benchmark::kSecond)->Iterations(1);

// The same bytes through the storage client alone, without splitting records: the share of the
// transport (TLS, libcurl, one copy into the caller's buffer) in the figure above.
void BM_DownloadOneGigabyteInTenObjects(benchmark::State& state) {
  const quelt::testing::TestPki pki = quelt::testing::MakeTestPki();
  GeneratorStorage storage(pki);
  auto client = quelt::storage_sdk::brumo::BrumoClient::New(
      "ak", "sk", storage.endpoint(), {quelt::storage_sdk::brumo::WithCaFile(pki.ca_file)});
  if (!client) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  std::vector<char> buffer(64 * 1024);
  size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kObjects; ++i) {
      GetObjectInput input;
      input.GetObjectMetadataInput = {.Bucket = "bkt", .Key = ObjectKey(i)};
      auto object = (*client)->GetObject(&input);
      if (!object) {
        state.SkipWithError(object.error().message().c_str());
        return;
      }
      while (true) {
        auto n = object->Body->Read(buffer.data(), buffer.size());
        if (!n || *n == 0) break;
        bytes += *n;
      }
      (void)object->Body->Close();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_DownloadOneGigabyteInTenObjects)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
