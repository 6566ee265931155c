// Runs a statement that returns rows and reads its result as typed records. Query runs the job
// to its end; on success the Reader streams the result objects through the multi-object CSV
// reader and converts each field by its column's type. One record is held at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/brumo/csv_reader.h"
#include "client/data/data.h"
#include "client/datatype/data_type.h"
#include "client/quelt/config.h"
#include "client/quelt/quelt.h"
#include "common/result.h"

namespace quelt::client::quelt {

// The null marker of result text: U+00A0 U+0008 U+FEFF in UTF-8. No other field means NULL.
inline constexpr std::string_view kNullMarker = "\xC2\xA0\x08\xEF\xBB\xBF";

// The driver's view of a query result.
class IReader {
 public:
  virtual ~IReader() = default;
  virtual Result<void> Close() = 0;
  virtual const std::vector<datatype::Column>& Columns() const = 0;
  // The next record, or std::nullopt once the result is exhausted (and on every later call).
  virtual Result<std::optional<data::Record>> Read() = 0;
  // How many records the service said the result has; 0 when unknown.
  virtual size_t RowsHint() const { return 0; }
  // Whether ReadText is offered; a reader that only makes records answers false.
  virtual bool OffersText() const { return false; }
  // The next record's fields as the stored text, one per column (kNullMarker for NULL), valid
  // until the next read; false at the end. Fails as Read does, before any field is converted.
  virtual Result<bool> ReadText(std::vector<std::string_view>*) {
    return Fail("this reader offers no text");
  }
};

class Reader final : public IReader {
 public:
  // `rowsHint`: the record count the service reported, 0 when it did not.
  Reader(std::unique_ptr<brumo::BrumoReader> csvReader, std::vector<datatype::Column> columns,
         size_t rowsHint = 0);

  // Closes the object that is open, if any.
  Result<void> Close() override;
  const std::vector<datatype::Column>& Columns() const override { return columns_; }
  // Fails with "The data record colum size not equal schema column size" when a record's field
  // count differs from the columns, or with the conversion message of the first bad field
  // ("Invalid bigint value:" + field, ...), after logging it.
  Result<std::optional<data::Record>> Read() override;
  bool OffersText() const override { return true; }
  size_t RowsHint() const override { return rowsHint_; }
  // Fails with "The data record colum size not equal schema column size", after logging it.
  Result<bool> ReadText(std::vector<std::string_view>* fields) override;

 private:
  Result<data::DataPtr> convert(std::string_view field, const datatype::Column& column) const;

  const std::unique_ptr<brumo::BrumoReader> csvReader_;
  const std::vector<datatype::Column> columns_;
  const size_t rowsHint_;
  std::vector<std::string_view> fields_;  // reused for every record
};

// A reader over the result objects under `resultPath`, reached with the data source's storage
// keys. Fails as NewCsvReader does.
// Once `context` ends, reading stops with its cause.
Result<std::unique_ptr<Reader>> NewReader(const Config& config, std::string_view resultPath,
                                          std::vector<datatype::Column> columns,
                                          const Context& context = Context::Background(),
                                          size_t rowsHint = 0);

// The service's message for a job that failed, was cancelled or was not accepted (or a text
// naming the job when the service sent none); nullopt for a finished job.
std::optional<std::string> JobFailure(const v1::ShowSqlJobStatusResponse& response);

// A Reader on a finished job's result, from the status's result path, schema and row count.
// Fails with "no query result user brumo path" when there is no path, or as the schema reader or
// NewReader does.
Result<std::unique_ptr<Reader>> OpenResult(const Context& context, const Config& config,
                                           const v1::ShowSqlJobStatusResponse& finished);

// Runs `sql` with SubmitSync and opens a Reader on the finished job's result. A failed,
// cancelled or rejected job fails with the service's message; a finished job without a result
// path fails with "no query result user brumo path".
// `context` stops the polling and the reading when it ends (see Quelt::Wait).
Result<std::unique_ptr<Reader>> Query(const Context& context, const Quelt& quelt,
                                      const std::string& sql, const std::vector<std::string>& conf);

}  // namespace quelt::client::quelt
