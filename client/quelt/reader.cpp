/*
 * Carries a statement from submission to typed rows. Query waits for the job, lets JobFailure
 * judge the last answer and passes a good one to OpenResult, which parses the columns from its
 * Detail and has NewReader open the CSV objects at its path. From then on the caller pulls rows:
 * ReadText fetches one and checks its width, and Read builds a record on top of it, matching
 * fields to columns by position. Both advance the same underlying reader, so a row taken through
 * one is not seen by the other.
 */
#include "client/quelt/reader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "client/data/schema.h"
#include "client/datatype/data_type_parser.h"
#include "client/logutils/log.h"
#include "client/quelt/cell_text.h"

namespace quelt::client::quelt {

using datatype::TypeID;
using logutils::DefaultLogger;

// Takes over the CSV reader, which must not be null since Close and ReadText use it unchecked. The
// columns must be in the order of the stored fields.
Reader::Reader(std::unique_ptr<brumo::BrumoReader> csvReader, std::vector<datatype::Column> columns,
               size_t rowsHint)
    : csvReader_(std::move(csvReader)), columns_(std::move(columns)), rowsHint_(rowsHint) {}

Result<void> Reader::Close() { return csvReader_->Close(); }

// Turns one field into the value class of its column's type. The caller must sort out kNullMarker
// first, because here it would be treated as ordinary text. An empty field in a STRING column
// gives an empty string, not NULL.
Result<data::DataPtr> Reader::convert(std::string_view field,
                                      const datatype::Column& column) const {
  auto invalid = [&](const char* what) -> Result<data::DataPtr> {
    return Fail(InvalidValue(what, field));
  };
  switch (column.Type->ID()) {
    case TypeID::BIGINT:
      if (auto value = ParseInt64Text(field)) return std::make_shared<data::BigInt>(*value);
      return invalid("bigint");
    case TypeID::TINYINT:
      if (auto value = ParseInt64Text(field)) {
        return std::make_shared<data::TinyInt>(static_cast<int8_t>(*value));
      }
      return invalid("tinyint");
    case TypeID::SMALLINT:
      if (auto value = ParseInt64Text(field)) {
        return std::make_shared<data::SmallInt>(static_cast<int16_t>(*value));
      }
      return invalid("smallint");
    case TypeID::INT:
      if (auto value = ParseInt64Text(field)) {
        return std::make_shared<data::Int>(static_cast<int32_t>(*value));
      }
      return invalid("int");
    case TypeID::DOUBLE:
      if (auto value = ParseDoubleText(field)) return std::make_shared<data::Double>(*value);
      return invalid("double");
    case TypeID::FLOAT:
      if (auto value = ParseFloatText(field)) return std::make_shared<data::Float>(*value);
      return invalid("float");
    case TypeID::BOOLEAN:
      if (auto value = ParseBoolText(field)) return std::make_shared<data::Bool>(*value);
      return invalid("boolean");
    case TypeID::STRING:
    case TypeID::MAP:
    case TypeID::ARRAY:
    case TypeID::STRUCT:
      // Nested values stay in the text form the service wrote; they are not taken apart here.
      return std::make_shared<data::StringData>(std::string(field));
    // Text of a declared length, read as the service sends it, like STRING.
    case TypeID::CHAR: {
      const auto* text = dynamic_cast<const datatype::CharType*>(column.Type.get());
      if (text == nullptr) break;  // the schema reader never makes such a column
      return std::make_shared<data::Char>(text->Length, std::string(field));
    }
    case TypeID::VARCHAR: {
      const auto* text = dynamic_cast<const datatype::VarcharType*>(column.Type.get());
      // As for CHAR, a failed cast leaves the switch and ends in the "invalid datatype" failure
      // below.
      if (text == nullptr) break;
      return std::make_shared<data::VarChar>(text->Length, std::string(field));
    }
    case TypeID::DECIMAL: {
      const auto* decimal = dynamic_cast<const datatype::DecimalType*>(column.Type.get());
      if (decimal == nullptr) break;  // the schema reader never makes such a column
      // The digits are handed on as text with the column's precision and scale, so this step does
      // not round them through a floating-point number.
      return std::make_shared<data::Decimal>(decimal->Precision, decimal->Scale, std::string(field),
                                             true);
    }
    case TypeID::VOID:
      // An empty pointer is a success here, whatever the field holds, and Read appends it just as
      // it does for NULL.
      return data::DataPtr();
    case TypeID::DATE:
      if (auto value = ParseDateText(field)) return std::make_shared<data::Date>(*value);
      return invalid("date");
    case TypeID::TIMESTAMP:
      if (auto value = ParseTimestampText(field)) {
        return std::make_shared<data::Timestamp>(*value);
      }
      return invalid("date");
    case TypeID::BINARY:
      // The bytes are copied one for one, with no decoding step.
      return std::make_shared<data::Binary>(std::vector<uint8_t>(field.begin(), field.end()));
    default:
      break;
  }
  // Reached by a type without a case above and by a column whose type object does not match its
  // id.
  DefaultLogger().Info("invalid datatype");
  return Fail("invalid datatype");
}

// `fields` must not be null. A read error is passed on, and the end of the data is told apart from
// it by a plain false, before the width is checked.
Result<bool> Reader::ReadText(std::vector<std::string_view>* fields) {
  auto more = csvReader_->Read(fields);
  if (!more) return Fail(more.error());
  if (!*more) return false;
  // Read indexes columns_ by field position and relies on this check. With three columns, a record
  // of two fields fails here; only the log line gives both numbers.
  if (fields->size() != columns_.size()) {
    DefaultLogger().Info(fmt::format("The data record colum size{} not equal schema column size {}",
                                     fields->size(), columns_.size()));
    return Fail("The data record colum size not equal schema column size");
  }
  return true;
}

Result<std::optional<data::Record>> Reader::Read() {
  auto more = ReadText(&fields_);
  if (!more) return Fail(more.error());
  if (!*more) return std::optional<data::Record>();
  data::Record record(fields_.size());
  for (size_t i = 0; i < fields_.size(); ++i) {
    // The whole field has to equal the marker, so text that merely contains it is still converted.
    // The test comes before convert, where a BIGINT column would reject the marker as a number.
    if (fields_[i] == kNullMarker) {
      record.Append(nullptr);
      continue;
    }
    auto value = convert(fields_[i], columns_[i]);
    // The first bad field drops the values already converted, so the caller gets no partial
    // record.
    if (!value) return Fail(value.error());
    record.Append(std::move(*value));
  }
  return std::optional<data::Record>(std::move(record));
}

Result<std::unique_ptr<Reader>> NewReader(const Config& config, std::string_view resultPath,
                                          std::vector<datatype::Column> columns,
                                          const Context& context, size_t rowsHint) {
  const brumo::Config storage{.Region = config.Region,
                              .ProjectId = config.ProjectId,
                              .AccessKey = config.AccessKey,
                              .SecretKey = config.SecretKey};
  auto csvReader = brumo::NewCsvReader(resultPath, storage, logutils::DefaultLogger(), context);
  if (!csvReader) return Fail(csvReader.error());
  return std::make_unique<Reader>(std::move(*csvReader), std::move(columns), rowsHint);
}

// Success needs IsSuccess to be present and true and the status to be neither failed nor
// cancelled. An answer with IsSuccess true and status "CANCELLED" is thus a failure, and so is one
// without IsSuccess.
std::optional<std::string> JobFailure(const v1::ShowSqlJobStatusResponse& response) {
  const bool ended_badly =
      response.Status && (*response.Status == v1::ShowSqlJobStatusResponseStatus::Failed() ||
                          *response.Status == v1::ShowSqlJobStatusResponseStatus::Cancelled());
  if (response.IsSuccess.value_or(false) && !ended_badly) return std::nullopt;
  // The fallback text applies only when there is no message at all. An empty message is returned
  // as it is and still counts as a failure, since callers test whether the optional holds a value.
  return response.Message.value_or(
      fmt::format("job {} ended without a message from the service", response.JobId.value_or("")));
}

// Does not look at the job's status, so the caller should have ruled out a failure with JobFailure
// first.
Result<std::unique_ptr<Reader>> OpenResult(const Context& context, const Config& config,
                                           const v1::ShowSqlJobStatusResponse& finished) {
  if (!finished.ResultPath || finished.ResultPath->empty()) {
    DefaultLogger().Info("no query result user brumo path");
    return Fail("no query result user brumo path");
  }
  // The service always sends the schema with a result; without one the schema reader fails
  // the query with its own message.
  auto columns = data::ParseSchema(finished.Detail.value_or(""));
  if (!columns) return Fail(columns.error());
  // A negative count is raised to 0, meaning unknown; cast directly, -1 would become the largest
  // size_t.
  return NewReader(config, *finished.ResultPath, std::move(*columns), context,
                   static_cast<size_t>(std::max(0, finished.ResultCount.value_or(0))));
}

// Blocks until the job has ended or `context` has, and only then opens the result.
Result<std::unique_ptr<Reader>> Query(const Context& context, const Quelt& quelt,
                                      const std::string& sql,
                                      const std::vector<std::string>& conf) {
  const v1::ShowSqlJobStatusResponse response = quelt.SubmitSync(context, sql, conf);
  if (auto failure = JobFailure(response)) {
    // The log line names the statement, while the caller gets the bare message, for example "Table
    // not found: t".
    DefaultLogger().Info(fmt::format("submit sql:{} quelt error:{}", sql, *failure));
    return Fail(*failure);
  }
  return OpenResult(context, quelt.config(), response);
}

}  // namespace quelt::client::quelt
