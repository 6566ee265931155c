/*
 * Turns scanned column values into field values, and describes for the query framework which
 * column type each conversion serves. Converters() holds the table, keyed by type name, and
 * QueltConverters passes each entry through createConverter into the framework's form. When a row
 * is read, the conversion function casts the generic scanner to the holder it expects, then yields
 * a value, a null or an error. The tables are function-local statics, built on first use and
 * read-only afterwards, so they can be shared between threads.
 */
#include "pkg/converters/converters.h"

#include <openssl/evp.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/sqldriver/data.h"
#include "pkg/converters/text_writers.h"

namespace quelt::pkg::converters {

namespace sql = platform::sql;
namespace sqldriver = client::sqldriver;
using platform::frames::FieldType;
using platform::sqlds::FieldValue;
using platform::sqlds::JsonValue;

namespace {

using Convert = std::function<Result<FieldValue>(const sql::Scanner&)>;

// The label names the conversion, not the holder that arrived: a wrong holder for BIGINT gives
// "invalid type - BIGINT".
Error InvalidType(std::string_view label) { return Error(fmt::format("invalid type - {}", label)); }

// The holder's value, or null when it is not valid; `read` takes the value out of the holder.
template <typename Holder, typename Read>
Convert HolderValue(const char* label, Read read) {
  // The label is kept as a bare pointer, so it must outlive the converter; the table passes string
  // literals.
  return [label, read](const sql::Scanner& scanned) -> Result<FieldValue> {
    // Casting a pointer gives nullptr for a holder of another type, where casting a reference
    // would throw; the mismatch thus becomes an ordinary error.
    const auto* holder = dynamic_cast<const Holder*>(&scanned);
    if (holder == nullptr) return Fail(InvalidType(label));
    if (!holder->Valid) return FieldValue();
    return FieldValue(read(*holder));
  };
}

// A date or timestamp holder's point in time, null when it is not valid, or OutOfRange for a
// time beyond what a time field holds (the framework stores null and counts it in a notice).
template <typename Holder>
Convert TimeValue(const char* label) {
  return [label](const sql::Scanner& scanned) -> Result<FieldValue> {
    const auto* holder = dynamic_cast<const Holder*>(&scanned);
    if (holder == nullptr) return Fail(InvalidType(label));
    // Tested before Valid: a holder that is both out of range and not valid would otherwise become
    // a plain null and go uncounted.
    if (holder->OutOfRange) return platform::sqlds::OutOfRange{};
    if (!holder->Valid) return FieldValue();
    return FieldValue(holder->Time.Instant);
  };
}

// Also serves CHAR, VARCHAR, MAP, ARRAY and STRUCT, so a wrong holder in those columns is reported
// as STRING too.
Result<FieldValue> stringConverter(const sql::Scanner& scanned) {
  const auto* holder = dynamic_cast<const sqldriver::NullString*>(&scanned);
  if (holder == nullptr) return Fail(InvalidType("STRING"));
  if (!holder->Valid) return FieldValue();
  return FieldValue(holder->String);
}

Result<FieldValue> decimalConverter(const sql::Scanner& scanned) {
  const auto* holder = dynamic_cast<const sqldriver::Decimal*>(&scanned);
  if (holder == nullptr) return Fail(InvalidType("DECIMAL"));
  if (!holder->Valid) return FieldValue();
  return FieldValue(holder->value);  // as text, keeping every digit
}

std::string Base64(const std::vector<uint8_t>& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. Four bytes make (4 + 2) / 3 = 2 groups, so 9 characters are reserved.
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off: 9 becomes 8 for four bytes, and
  // no bytes give an empty string.
  encoded.resize(static_cast<size_t>(length));
  return encoded;
}

// A binary holder as JSON: a string of the Base64 form of its bytes, or the literal null when
// the bytes are absent. The field value itself is never null.
Result<FieldValue> jsonConverter(const sql::Scanner& scanned) {
  const auto* holder = dynamic_cast<const sqldriver::Binary*>(&scanned);
  if (holder == nullptr) return Fail(InvalidType("BINARY"));
  // Absent and empty bytes stay distinct: absent gives null, empty gives a pair of quotes. The two
  // bytes of "Hi" give "SGk=", quotes included, since dump() writes a JSON string.
  const nlohmann::json document =
      holder->bytes ? nlohmann::json(Base64(*holder->bytes)) : nlohmann::json(nullptr);
  return FieldValue(JsonValue{document.dump()});
}

// Does not look at the holder, so unlike the other conversions it cannot fail.
Result<FieldValue> alwaysNull(const sql::Scanner&) { return FieldValue(); }

// Held by shared_ptr because an RE2 cannot be copied, while the converters that carry one are.
std::shared_ptr<const RE2> Pattern(const char* pattern) {
  return std::make_shared<const RE2>(pattern);
}

}  // namespace

// For types whose column name carries parameters. The patterns are anchored at the start, so a
// search with ^CHAR finds CHAR(3) but not VARCHAR(3). The nested types also need their angle
// brackets, as in MAP<STRING,INT>.
const std::map<std::string, std::shared_ptr<const RE2>>& matchRegexes() {
  static const std::map<std::string, std::shared_ptr<const RE2>> patterns = {
      {"ARRAY", Pattern("^ARRAY<.*>")}, {"DECIMAL", Pattern("^DECIMAL")},
      {"VARCHAR", Pattern("^VARCHAR")}, {"CHAR", Pattern("^CHAR")},
      {"MAP", Pattern("^MAP<.*>")},     {"STRUCT", Pattern("^STRUCT<.*>")},
  };
  return patterns;
}

const std::map<std::string, Converter>& Converters() {
  static const std::map<std::string, Converter> converters = [] {
    // at() throws for an absent key, so a new type with a pattern must be added to matchRegexes()
    // before it is used here.
    const auto& patterns = matchRegexes();
    const auto nullString = sql::ScanTypeOf<sqldriver::NullString>("NullString");
    // An entry lists the conversion, the field type, the name pattern and the scan type, the last
    // two optional. The field type must agree with what the conversion returns: DECIMAL is a
    // String field because its digits stay text.
    std::map<std::string, Converter> table = {
        {"BIGINT",
         {HolderValue<sqldriver::NullInt64>("BIGINT", [](auto& h) { return h.Int64; }),
          FieldType::Int64, nullptr, std::nullopt}},
        {"INT",
         {HolderValue<sqldriver::NullInt32>("INT", [](auto& h) { return h.Int32; }),
          FieldType::Int32, nullptr, std::nullopt}},
        {"SMALLINT",
         {HolderValue<sqldriver::NullInt16>("SMALLINT", [](auto& h) { return h.Int16; }),
          FieldType::Int16, nullptr, std::nullopt}},
        {"TINYINT",
         {HolderValue<sqldriver::NullInt8>("TINYINT", [](auto& h) { return h.Int8; }),
          FieldType::Int8, nullptr, std::nullopt}},
        {"DOUBLE",
         {HolderValue<sqldriver::NullFloat64>("DOUBLE", [](auto& h) { return h.Float64; }),
          FieldType::Float64, nullptr, std::nullopt}},
        {"FLOAT",
         {HolderValue<sqldriver::NullFloat32>("FLOAT", [](auto& h) { return h.Float32; }),
          FieldType::Float32, nullptr, std::nullopt}},
        {"BOOLEAN",
         {HolderValue<sqldriver::NullBool>("BOOLEAN", [](auto& h) { return h.Bool; }),
          FieldType::Bool, nullptr, std::nullopt}},
        {"DATE", {TimeValue<sqldriver::NullDate>("DATE"), FieldType::Time, nullptr, std::nullopt}},
        {"TIMESTAMP",
         {TimeValue<sqldriver::NullTimeStamp>("TIMESTAMP"), FieldType::Time, nullptr,
          std::nullopt}},
        {"STRING", {stringConverter, FieldType::String, nullptr, std::nullopt}},
        {"CHAR", {stringConverter, FieldType::String, patterns.at("CHAR"), std::nullopt}},
        {"VARCHAR", {stringConverter, FieldType::String, patterns.at("VARCHAR"), std::nullopt}},
        {"MAP", {stringConverter, FieldType::String, patterns.at("MAP"), nullString}},
        {"ARRAY", {stringConverter, FieldType::String, patterns.at("ARRAY"), nullString}},
        {"STRUCT", {stringConverter, FieldType::String, patterns.at("STRUCT"), nullString}},
        {"DECIMAL",
         {decimalConverter, FieldType::String, patterns.at("DECIMAL"),
          sql::ScanTypeOf<sqldriver::Decimal>("Decimal")}},
        {"BINARY", {jsonConverter, FieldType::Json, nullptr, std::nullopt}},
        {"VOID",
         {alwaysNull, FieldType::Bool, nullptr, sql::ScanTypeOf<sqldriver::NullData>("NullData")}},
    };
    return table;
  }();
  return converters;
}

// The key does three jobs: display name, type name to match, and choice of text writer. Renaming
// one in the table therefore changes all three.
platform::sqlds::Converter createConverter(const std::string& key, const Converter& converter) {
  return platform::sqlds::Converter{
      .Name = key,
      .InputScanType = converter.scanType,
      .InputTypeName = key,
      .InputTypeRegex = converter.matchRegex,
      .FrameConverter = {.FieldType = converter.fieldType, .ConverterFunc = converter.convert},
      .TextWriter = TextWriterFor(key),
  };
}

std::vector<platform::sqlds::Converter> QueltConverters(
    const std::map<std::string, Converter>& converters) {
  std::vector<platform::sqlds::Converter> list;
  list.reserve(converters.size());
  // A std::map iterates in key order, so the list is sorted by type name (ARRAY, BIGINT, BINARY
  // and so on), whatever the order in the table's source.
  for (const auto& [key, converter] : converters) list.push_back(createConverter(key, converter));
  return list;
}

// The reference stays good until the process exits, and later calls return the same list without
// building it again.
const std::vector<platform::sqlds::Converter>& QueltComputeConverters() {
  static const std::vector<platform::sqlds::Converter> list = QueltConverters(Converters());
  return list;
}

}  // namespace quelt::pkg::converters
