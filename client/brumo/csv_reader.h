// Reads all result objects of a query, in listing order, as one stream of records: one object
// body open at a time, each split by the delimited text Reader in its default dialect. Records
// never span two objects; the end of an object also ends its last record, terminator or not.
// The Reader's diagnostic lines go to the logger at Debug level.
//
// Large objects are downloaded ahead of their parsing on a worker of a FetchPool (see
// read_ahead.h): while one is parsed, the next is already on its way. The records, their order
// and every failure text are the same either way; parsing stays on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/brumo/brumo.h"
#include "client/brumo/csv_parse_reader.h"
#include "client/brumo/read_ahead.h"
#include "client/logutils/log.h"
#include "common/context.h"
#include "common/result.h"

namespace quelt::client::brumo {

// The stored result text as the typed result reader sees it.
class BrumoReader {
 public:
  virtual ~BrumoReader() = default;
  // Closes the open object body, if any, and answers the result of that close.
  virtual Result<void> Close() = 0;
  // Closes the current object and opens the next; false when there is none.
  virtual Result<bool> NextObj() = 0;
  // Fills *record with the next record and answers true, or answers false at the end. The fields
  // are views valid until the next call to Read, NextObj or Close.
  virtual Result<bool> Read(std::vector<std::string_view>* record) = 0;
};

class CsvReader final : public BrumoReader {
 public:
  // `objs` are the objects to read; `brumo` must be the accessor they were listed with. Once
  // `context` ends, no further object is fetched and no further chunk of a body is read: the
  // read fails with the context's cause. Close and the destructor wait for a download ahead to
  // let go (at once when the context has ended; otherwise within the storage client's timeouts).
  CsvReader(std::string path, std::unique_ptr<Brumo> brumo, std::vector<Content> objs,
            const logutils::Logger& logger = logutils::DefaultLogger(),
            Context context = Context::Background(), ReadAhead readAhead = ReadAhead());
  ~CsvReader() override;

  Result<void> Close() override;
  // Fails with "get brumo obj error:" + cause when the next object cannot be fetched.
  Result<bool> NextObj() override;
  // Fails with "get brumo obj error:" + cause, or "read csv brumo obj error:" + cause when a body
  // fails while being read. A fault of the text itself (a quoted field open at the end of an
  // object, a record larger than 64 MiB) fails with "read csv brumo obj error:" + the Reader's
  // text + " (object " + key + ")".
  Result<bool> Read(std::vector<std::string_view>* record) override;

 private:
  // The open object body as the text Reader's byte source.
  class bodySource final : public ByteSource {
   public:
    bodySource(storage_sdk::brumo::ReadCloser* body, const Context& context)
        : body_(body), context_(context) {}
    Result<size_t> Read(char* buffer, size_t size) override;

   private:
    storage_sdk::brumo::ReadCloser* const body_;
    const Context& context_;
  };

  // The current object's bytes as a download ahead delivers them.
  class streamSource final : public ByteSource {
   public:
    streamSource(ObjectStream& stream, size_t index) : stream_(stream), index_(index) {}
    Result<size_t> Read(char* buffer, size_t size) override {
      return stream_.Read(index_, buffer, size);
    }

   private:
    ObjectStream& stream_;
    const size_t index_;
  };

  // Closes the body of objs[previous], or leaves it to the download ahead that closed it.
  void closeCurrentObj(int64_t previous);
  // Opens objs[currentObjIndex] through the download ahead; false when that ended before it.
  Result<bool> openFromStream();
  void startReading(std::unique_ptr<ByteSource> source);
  // Ends the download ahead and closes the body it left open: the result of closing
  // objs[current]'s body, other failures logged when `logOthers`.
  Result<void> stopStream(size_t current, bool logOthers);

  const std::string path;
  const std::unique_ptr<Brumo> brumo;
  const std::vector<Content> objs;
  const logutils::Logger& logger_;
  const Context context_;
  const ReadAhead readAhead_;
  int64_t currentObjIndex = -1;
  // The object whose body Close closes: the last one opened.
  size_t lastOpened_ = 0;
  // Records handed out, added to the process's figures once, when the reader goes.
  uint64_t rowsRead_ = 0;
  std::unique_ptr<storage_sdk::brumo::ReadCloser> currentObj;
  std::unique_ptr<ByteSource> currentSource_;
  std::optional<Reader> currentReader;
  // The download ahead, while one runs; then currentObj is empty and the bodies are its own.
  std::shared_ptr<ObjectStream> stream_;
};

// A reader positioned on the first result object under `path`. Fails with the texts of
// NewBrumoClient, ListQueryResultObjs and GetObject.
Result<std::unique_ptr<CsvReader>> NewCsvReader(
    std::string_view path, const Config& config,
    const logutils::Logger& logger = logutils::DefaultLogger(),
    const Context& context = Context::Background());

// The same over an accessor made by the caller.
Result<std::unique_ptr<CsvReader>> NewCsvReader(
    std::string_view path, std::unique_ptr<Brumo> brumo,
    const logutils::Logger& logger = logutils::DefaultLogger(),
    const Context& context = Context::Background(), ReadAhead readAhead = ReadAhead());

}  // namespace quelt::client::brumo
