/*
 * Reads DECIMAL values as float64 along two paths: a conversion for scanned holders and a writer
 * that appends cell text straight to a field. Both go through DecimalNumber, so they agree on what
 * parses, on the error text and on which values count as rounded. The converter is then placed
 * before a copy of the general list.
 */
#include "pkg/converters/decimal_numbers.h"

#include <optional>

#include "client/quelt/cell_text.h"
#include "client/sqldriver/data.h"
#include "pkg/converters/converters.h"

namespace quelt::pkg::converters {

namespace {

using platform::sqlds::FieldValue;
namespace cell = client::quelt;

// The value of a decimal text, Rounded when a float64 cannot carry all its digits.
Result<FieldValue> DecimalNumber(std::string_view text) {
  const std::optional<double> value = cell::ParseDoubleText(text);
  if (!value) return Fail(cell::InvalidValue("decimal", text));
  // The test is on digit count, not on the actual error: 9007199254740992 has 16 digits and is
  // marked Rounded although a float64 holds it exactly.
  if (SignificantDigits(text) > kFloat64Digits) return platform::sqlds::Rounded{*value};
  return *value;
}

class DecimalNumberWriter final : public platform::sqlds::TextFieldWriter {
 public:
  Result<void> Append(std::string_view text, platform::frames::Field& field) override {
    auto value = DecimalNumber(text);
    if (!value) return Fail(value.error());
    if (const auto* rounded = std::get_if<platform::sqlds::Rounded>(&*value)) {
      // The value is still appended; the count only records that digits may have been lost.
      ++RoundedCount;
      field.AppendFloat64(rounded->Value);
    } else {
      // Once Rounded is ruled out, a successful DecimalNumber holds a plain double, so this get
      // cannot throw.
      field.AppendFloat64(std::get<double>(*value));
    }
    return Ok();
  }
};

}  // namespace

size_t SignificantDigits(std::string_view text) {
  if (const size_t exponent = text.find_first_of("eE"); exponent != std::string_view::npos) {
    text = text.substr(0, exponent);
  }
  size_t seen = 0;
  std::optional<size_t> first;
  size_t last = 0;
  // Positions count digits only, skipping sign and point. For "-10.50" the digits are 1, 0, 5, 0:
  // first is 0, last is 2, giving 3. Zeros between the two are counted, those outside are not.
  for (const char c : text) {
    if (c < '0' || c > '9') continue;
    if (c != '0') {
      if (!first) first = seen;
      last = seen;
    }
    ++seen;
  }
  return first ? last - *first + 1 : 0;
}

platform::sqlds::Converter DecimalNumberConverter() {
  platform::sqlds::Converter converter;
  converter.Name = "DECIMAL as number";
  converter.InputScanType = platform::sql::ScanTypeOf<client::sqldriver::Decimal>("Decimal");
  converter.InputTypeRegex = matchRegexes().at("DECIMAL");
  converter.FrameConverter = {platform::frames::FieldType::Float64,
                              [](const platform::sql::Scanner& scanned) -> Result<FieldValue> {
                                const auto* holder =
                                    dynamic_cast<const client::sqldriver::Decimal*>(&scanned);
                                // The pointer form of the cast gives null for another holder type,
                                // which becomes an error instead of an exception.
                                if (holder == nullptr) return Fail("invalid type - DECIMAL");
                                if (!holder->Valid) return FieldValue();
                                return DecimalNumber(holder->value);
                              }};
  converter.TextWriter = [] { return std::make_unique<DecimalNumberWriter>(); };
  return converter;
}

const std::vector<platform::sqlds::Converter>& QueltDecimalNumberConverters() {
  static const std::vector<platform::sqlds::Converter> list = [] {
    // The copied list has its own DECIMAL converter with the same pattern, so order matters here,
    // unlike in QueltComputeConverters.
    std::vector<platform::sqlds::Converter> converters{DecimalNumberConverter()};
    const auto& rest = QueltComputeConverters();
    converters.insert(converters.end(), rest.begin(), rest.end());
    return converters;
  }();
  return list;
}

}  // namespace quelt::pkg::converters
