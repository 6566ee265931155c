// Reads all result objects of a query, in listing order, as one stream of records: one object
// body open at a time, each split by the delimited text Reader in its default dialect. Records
// never span two objects; the end of an object also ends its last record, terminator or not.
// The Reader's diagnostic lines go to the logger at Debug level.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/brumo/brumo.h"
#include "client/brumo/csv_parse_reader.h"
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
  // read fails with the context's cause.
  CsvReader(std::string path, std::unique_ptr<Brumo> brumo, std::vector<Content> objs,
            const logutils::Logger& logger = logutils::DefaultLogger(),
            Context context = Context::Background());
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

  void closeCurrentObj();

  const std::string path;
  const std::unique_ptr<Brumo> brumo;
  const std::vector<Content> objs;
  const logutils::Logger& logger_;
  const Context context_;
  int64_t currentObjIndex = -1;
  // Records handed out, added to the process's figures once, when the reader goes.
  uint64_t rowsRead_ = 0;
  std::unique_ptr<storage_sdk::brumo::ReadCloser> currentObj;
  std::unique_ptr<bodySource> currentSource_;
  std::optional<Reader> currentReader;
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
    const Context& context = Context::Background());

}  // namespace quelt::client::brumo
