/*
 * Presents the objects listed for one query path as a single run of records, parsing each object
 * in turn with a fresh Reader. Bytes come either straight from an object's body or through an
 * ObjectStream that downloads ahead, and Read moves to the next object when the parser reports the
 * end without taking input. The parser holds a reference to its source, so throughout the code the
 * reader is dropped before the source, and the source before the stream or body beneath it.
 */
#include "client/brumo/csv_reader.h"

#include <fmt/format.h>

#include "common/metrics.h"

namespace quelt::client::brumo {

namespace {

// Records handed out by the readers of all queries.
metrics::Counter& result_rows =
    metrics::Registry::Default().NewCounter("quelt_result_rows_total", "Result records read");

}  // namespace

// The context is checked before each read, so a query that has ended stops at the next buffer
// refill. Only bytes from successful reads are counted.
Result<size_t> CsvReader::bodySource::Read(char* buffer, size_t size) {
  if (auto ended = context_.Err()) return Fail(*ended);
  auto read = body_->Read(buffer, size);
  if (read) ResultBytesRead().Inc(*read);
  return read;
}

CsvReader::CsvReader(std::string path, std::unique_ptr<Brumo> brumo, std::vector<Content> objs,
                     const logutils::Logger& logger, Context context, ReadAhead readAhead)
    : path(std::move(path)),
      brumo(std::move(brumo)),
      objs(std::move(objs)),
      logger_(logger),
      context_(std::move(context)),
      readAhead_(readAhead) {}

CsvReader::~CsvReader() {
  currentReader.reset();
  currentSource_.reset();
  // A reader dropped without Close still gives its connection back.
  if (stream_) (void)stopStream(lastOpened_, false);
  if (currentObj) (void)currentObj->Close();
  // Rows are tallied per reader and reach the shared counter only here, so the metric does not
  // move while a reader is alive.
  result_rows.Inc(rowsRead_);
}

// Failing to close an object already read is only logged, so it does not stop the move to the next
// one. With a stream running, the stream itself is told to leave `previous`; a negative value
// means there is no object to leave.
void CsvReader::closeCurrentObj(int64_t previous) {
  currentReader.reset();
  currentSource_.reset();
  if (stream_) {
    if (previous < 0) return;
    auto closed = stream_->Leave(static_cast<size_t>(previous));
    if (closed && !*closed) {
      logger_.Warn("CsvReader Close reader.currentObj error: " + closed->error().message());
    }
    return;
  }
  if (!currentObj) return;
  if (auto closed = currentObj->Close(); !closed) {
    logger_.Warn("CsvReader Close reader.currentObj error: " + closed.error().message());
  }
  currentObj.reset();
}

// The result is the close outcome of object `current` alone. If the stream hands back the body of
// another object, that body is closed too, but a failure there is at most logged.
Result<void> CsvReader::stopStream(size_t current, bool logOthers) {
  auto stopped = stream_->Stop(current);
  stream_.reset();
  Result<void> result = stopped.currentClosed.value_or(Ok());
  if (stopped.body) {
    auto closed = stopped.body->Close();
    if (stopped.index == current) {
      result = closed;
    } else if (!closed && logOthers) {
      logger_.Warn("CsvReader Close reader.currentObj error: " + closed.error().message());
    }
  }
  return result;
}

void CsvReader::startReading(std::unique_ptr<ByteSource> source) {
  // Kept apart from currentObjIndex, which NextObj sets to -1 at the end, while Close and the
  // destructor still need to tell the stream which object was read last.
  lastOpened_ = static_cast<size_t>(currentObjIndex);
  currentSource_ = std::move(source);
  currentReader.emplace(NewDialectReader(*currentSource_, Dialect{},
                                         [this](std::string_view line) { logger_.Debug(line); }));
}

// True means a reader was started on the stream. False means the stream has been stopped and the
// caller must fetch the object itself; an error is passed on without that fallback.
Result<bool> CsvReader::openFromStream() {
  const auto index = static_cast<size_t>(currentObjIndex);
  auto opened = stream_->Open(index);
  if (!opened) return Fail(opened.error());
  if (*opened) {
    startReading(std::make_unique<streamSource>(*stream_, index));
    return true;
  }
  // The download ahead ended before this object: it is fetched here.
  (void)stopStream(index, true);
  return false;
}

Result<bool> CsvReader::NextObj() {
  // With three objects and index 2, 2 + 1 >= 3 ends the run; from the initial -1, the sum 0
  // selects the first object.
  if (objs.empty() || currentObjIndex + 1 >= static_cast<int64_t>(objs.size())) {
    // The last body stays open until Close.
    currentObjIndex = -1;
    return false;
  }
  const int64_t previous = currentObjIndex;
  ++currentObjIndex;
  closeCurrentObj(previous);
  if (auto ended = context_.Err()) return Fail("get brumo obj error:" + *ended);
  if (stream_) {
    auto opened = openFromStream();
    if (!opened) return Fail(opened.error());
    if (*opened) return true;
  }
  const std::string bucket = Bucket(path);
  auto object = brumo->GetObject(bucket, objs[currentObjIndex].Key);
  if (!object) return Fail(object.error());
  ResultObjectsOpened().Inc();
  currentObj = std::move(object->Body);
  const auto index = static_cast<size_t>(currentObjIndex);
  // An object of at least minObjectBytes starts the download ahead from this index. If Start
  // yields no stream, the body is read directly below.
  if (objs[index].Size >= readAhead_.minObjectBytes) {
    stream_ = ObjectStream::Start(*brumo, bucket, objs, index, currentObj, readAhead_, context_);
  }
  if (stream_) {
    startReading(std::make_unique<streamSource>(*stream_, index));
  } else {
    startReading(std::make_unique<bodySource>(currentObj.get(), context_));
  }
  return true;
}

Result<bool> CsvReader::Read(std::vector<std::string_view>* record) {
  while (true) {
    // Also ends the loop after NextObj finds no further object: its false answer is not tested
    // below, but the index is then -1.
    if (currentObjIndex < 0 || !currentReader) return false;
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

// Unlike a move between objects, this returns the close failure of the last object to the caller.
// Read answers false afterwards, since the parser is gone.
Result<void> CsvReader::Close() {
  currentReader.reset();
  currentSource_.reset();
  if (stream_) return stopStream(lastOpened_, true);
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
                                                const Context& context, ReadAhead readAhead) {
  if (auto ended = context.Err()) return Fail(*ended);
  auto objs = brumo->ListQueryResultObjs(path);
  if (!objs) return Fail(objs.error());
  auto reader = std::make_unique<CsvReader>(std::string(path), std::move(brumo), std::move(*objs),
                                            logger, context, readAhead);
  // Opening the first object here makes its failure surface at construction. An empty listing is
  // no error: the reader is returned and its first Read answers false.
  if (auto opened = reader->NextObj(); !opened) return Fail(opened.error());
  return reader;
}

}  // namespace quelt::client::brumo
