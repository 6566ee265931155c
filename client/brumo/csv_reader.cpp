#include "client/brumo/csv_reader.h"

#include <fmt/format.h>

#include "common/metrics.h"

namespace quelt::client::brumo {

namespace {

// What the readers of all queries have read: data objects opened, their bytes and records.
metrics::Counter& result_objects = metrics::Registry::Default().NewCounter(
    "quelt_result_objects_total", "Result objects opened for reading");
metrics::Counter& result_bytes = metrics::Registry::Default().NewCounter(
    "quelt_result_bytes_total", "Bytes of result objects read");
metrics::Counter& result_rows =
    metrics::Registry::Default().NewCounter("quelt_result_rows_total", "Result records read");

}  // namespace

Result<size_t> CsvReader::bodySource::Read(char* buffer, size_t size) {
  if (auto ended = context_.Err()) return Fail(*ended);
  auto read = body_->Read(buffer, size);
  if (read) result_bytes.Inc(*read);
  return read;
}

CsvReader::CsvReader(std::string path, std::unique_ptr<Brumo> brumo, std::vector<Content> objs,
                     const logutils::Logger& logger, Context context)
    : path(std::move(path)),
      brumo(std::move(brumo)),
      objs(std::move(objs)),
      logger_(logger),
      context_(std::move(context)) {}

CsvReader::~CsvReader() {
  // A reader dropped without Close still gives its connection back.
  if (currentObj) (void)currentObj->Close();
  result_rows.Inc(rowsRead_);
}

void CsvReader::closeCurrentObj() {
  currentReader.reset();
  currentSource_.reset();
  if (!currentObj) return;
  if (auto closed = currentObj->Close(); !closed) {
    logger_.Warn("CsvReader Close reader.currentObj error: " + closed.error().message());
  }
  currentObj.reset();
}

Result<bool> CsvReader::NextObj() {
  if (objs.empty() || currentObjIndex + 1 >= static_cast<int64_t>(objs.size())) {
    // The last body stays open until Close.
    currentObjIndex = -1;
    return false;
  }
  ++currentObjIndex;
  closeCurrentObj();
  if (auto ended = context_.Err()) return Fail("get brumo obj error:" + *ended);
  auto object = brumo->GetObject(Bucket(path), objs[currentObjIndex].Key);
  if (!object) return Fail(object.error());
  result_objects.Inc();
  currentObj = std::move(object->Body);
  currentSource_ = std::make_unique<bodySource>(currentObj.get(), context_);
  currentReader.emplace(NewDialectReader(*currentSource_, Dialect{},
                                         [this](std::string_view line) { logger_.Debug(line); }));
  return true;
}

Result<bool> CsvReader::Read(std::vector<std::string_view>* record) {
  while (true) {
    if (currentObjIndex < 0 || !currentObj) return false;
    std::optional<Error> condition = currentReader->Read(record);
    if (!condition) {
      ++rowsRead_;
      return true;
    }
    if (!IsEOF(*condition)) {
      std::string message = "read csv brumo obj error:" + condition->message();
      if (IsMalformedText(*condition)) {
        message += fmt::format(" (object {})", objs[currentObjIndex].Key);
      }
      logger_.Info(message);
      return Fail(message);
    }
    // The end of the object ends a last record that has no terminator of its own; the next Read
    // then finds the end with nothing taken.
    if (currentReader->ReadTookInput()) {
      ++rowsRead_;
      return true;
    }
    auto next = NextObj();
    if (!next) return Fail(next.error());
  }
}

Result<void> CsvReader::Close() {
  currentReader.reset();
  currentSource_.reset();
  if (!currentObj) return Ok();
  auto closed = currentObj->Close();
  currentObj.reset();
  return closed;
}

Result<std::unique_ptr<CsvReader>> NewCsvReader(std::string_view path, const Config& config,
                                                const logutils::Logger& logger,
                                                const Context& context) {
  auto client = NewBrumoClient(config, logger);
  if (!client) return Fail(client.error());
  auto brumo = std::make_unique<Brumo>(
      std::make_shared<const Config>(config),
      std::make_unique<brumoClientInner>(std::move(*client), context), logger);
  return NewCsvReader(path, std::move(brumo), logger, context);
}

Result<std::unique_ptr<CsvReader>> NewCsvReader(std::string_view path, std::unique_ptr<Brumo> brumo,
                                                const logutils::Logger& logger,
                                                const Context& context) {
  if (auto ended = context.Err()) return Fail(*ended);
  auto objs = brumo->ListQueryResultObjs(path);
  if (!objs) return Fail(objs.error());
  auto reader = std::make_unique<CsvReader>(std::string(path), std::move(brumo), std::move(*objs),
                                            logger, context);
  if (auto opened = reader->NextObj(); !opened) return Fail(opened.error());
  return reader;
}

}  // namespace quelt::client::brumo
