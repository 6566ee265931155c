/*
 * Writes the text of result cells directly into typed frame fields, without a holder in between.
 * TextWriterFor maps a converter key to a factory, and each call of the factory makes a fresh
 * writer with its own counters and caches. A writer parses one text per Append and adds one value
 * to the field; text that does not parse gives an error naming the kind and the text, and adds
 * nothing. Times that parse but do not fit the field become counted nulls instead.
 */
#include "pkg/converters/text_writers.h"

#include <openssl/evp.h>

#include <string>

#include "client/quelt/cell_text.h"
#include "client/sqldriver/data.h"

namespace quelt::pkg::converters {

namespace {

namespace cell = client::quelt;
using platform::frames::Field;
using platform::sqlds::TextFieldWriter;

// Whole numbers, narrowed to the column's width as the reader does.
template <typename Int, void (Field::*AppendTo)(Int)>
class IntWriter final : public TextFieldWriter {
 public:
  // Only the pointer is kept, so the label must outlive the writer; the string literals passed by
  // TextWriterFor do.
  explicit IntWriter(const char* what) : what_(what) {}
  Result<void> Append(std::string_view text, Field& field) override {
    // Parsing is done at 64 bits for every width, and the cast then keeps the low bits: "300" in a
    // TINYINT column is appended as 44.
    const auto value = cell::ParseInt64Text(text);
    if (!value) return Fail(cell::InvalidValue(what_, text));
    (field.*AppendTo)(static_cast<Int>(*value));
    return Ok();
  }

 private:
  const char* what_;
};

// The parser is a parameter so that FLOAT text is parsed by a function returning float, not parsed
// as a double and narrowed here.
template <typename Float, std::optional<Float> (*Parse)(std::string_view),
          void (Field::*AppendTo)(Float)>
class FloatWriter final : public TextFieldWriter {
 public:
  explicit FloatWriter(const char* what) : what_(what) {}
  Result<void> Append(std::string_view text, Field& field) override {
    const auto value = Parse(text);
    if (!value) return Fail(cell::InvalidValue(what_, text));
    (field.*AppendTo)(*value);
    return Ok();
  }

 private:
  const char* what_;
};

class BoolWriter final : public TextFieldWriter {
 public:
  Result<void> Append(std::string_view text, Field& field) override {
    const auto value = cell::ParseBoolText(text);
    if (!value) return Fail(cell::InvalidValue("boolean", text));
    field.AppendBool(*value);
    return Ok();
  }
};

// Dates and timestamps: a time a time field cannot hold becomes a null, counted for the notice.
void AppendTimeOrNull(client::data::TimePoint time, Field& field, size_t& out_of_range) {
  // The check has to precede the cast, since converting a far-off time to nanoseconds would
  // overflow the 64-bit count. The null keeps the field in step with the other columns of the row.
  if (!client::sqldriver::FitsTime(time)) {
    ++out_of_range;
    field.AppendNull();
    return;
  }
  field.AppendTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(time));
}

class TimestampWriter final : public TextFieldWriter {
 public:
  Result<void> Append(std::string_view text, Field& field) override {
    const auto value = cell::ParseTimestampText(text);
    // Timestamps share the "date" label with DateWriter in their error text.
    if (!value) return Fail(cell::InvalidValue("date", text));
    AppendTimeOrNull(*value, field, OutOfRangeCount);
    return Ok();
  }
};

// Local midnight of each day, looked up in the zone's rules once per distinct day.
class DateWriter final : public TextFieldWriter {
 public:
  Result<void> Append(std::string_view text, Field& field) override {
    const auto day = cell::ParseDayText(text);
    if (!day) return Fail(cell::InvalidValue("date", text));
    AppendTimeOrNull(midnights_.Of(*day), field, OutOfRangeCount);
    return Ok();
  }

 private:
  // Lives as long as the writer, so days repeated across a column's rows reuse the earlier lookup.
  cell::LocalMidnights midnights_;
};

// Text kinds, decimals included: every digit kept as sent.
class StringWriter final : public TextFieldWriter {
 public:
  Result<void> Append(std::string_view text, Field& field) override {
    return field.AppendString(text);
  }
};

class VoidWriter final : public TextFieldWriter {
 public:
  Result<void> Append(std::string_view, Field& field) override {
    field.AppendNull();
    return Ok();
  }
};

// Bytes as a JSON string of their Base64 form; NULL as the JSON literal null, never a null.
class BinaryWriter final : public TextFieldWriter {
 public:
  Result<void> Append(std::string_view text, Field& field) override {
    // Base64 needs 4 characters per started group of 3 bytes; the extra 3 are the two quotes and
    // the zero byte EVP_EncodeBlock adds. Two bytes of input need 4 + 3 = 7.
    scratch_.resize(4 * ((text.size() + 2) / 3) + 3);
    scratch_[0] = '"';
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(scratch_.data() + 1),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    // The returned length leaves out the zero byte, so the closing quote lands on it. No escaping
    // is needed, as the Base64 alphabet has neither quotes nor backslashes.
    scratch_[static_cast<size_t>(length) + 1] = '"';
    // Cuts off the unused tail: for a length of 4 the JSON text is 6 characters, and for empty
    // input it is just the two quotes.
    return field.AppendJson(std::string_view(scratch_).substr(0, static_cast<size_t>(length) + 2));
  }
  void AppendNull(Field& field) override { (void)field.AppendJson("null"); }

 private:
  std::string scratch_;  // reused for every value
};

template <typename Writer, typename... Args>
std::function<std::unique_ptr<TextFieldWriter>()> Make(Args... args) {
  // The arguments are captured by copy, so the factory can be stored and called repeatedly after
  // Make returns.
  return [=] { return std::make_unique<Writer>(args...); };
}

}  // namespace

// Expects the converter's key, not a column's type name: "DECIMAL" finds a writer, "DECIMAL(10,2)"
// does not.
std::function<std::unique_ptr<TextFieldWriter>()> TextWriterFor(std::string_view key) {
  if (key == "BIGINT") return Make<IntWriter<int64_t, &Field::AppendInt64>>("bigint");
  if (key == "INT") return Make<IntWriter<int32_t, &Field::AppendInt32>>("int");
  if (key == "SMALLINT") return Make<IntWriter<int16_t, &Field::AppendInt16>>("smallint");
  if (key == "TINYINT") return Make<IntWriter<int8_t, &Field::AppendInt8>>("tinyint");
  if (key == "DOUBLE") {
    return Make<FloatWriter<double, &cell::ParseDoubleText, &Field::AppendFloat64>>("double");
  }
  if (key == "FLOAT") {
    return Make<FloatWriter<float, &cell::ParseFloatText, &Field::AppendFloat32>>("float");
  }
  if (key == "BOOLEAN") return Make<BoolWriter>();
  if (key == "DATE") return Make<DateWriter>();
  if (key == "TIMESTAMP") return Make<TimestampWriter>();
  if (key == "STRING" || key == "MAP" || key == "ARRAY" || key == "STRUCT" || key == "DECIMAL" ||
      key == "CHAR" || key == "VARCHAR") {
    return Make<StringWriter>();
  }
  if (key == "BINARY") return Make<BinaryWriter>();
  if (key == "VOID") return Make<VoidWriter>();
  // An unknown key gives an empty function, which must be tested before use because calling it
  // throws std::bad_function_call.
  return {};
}

}  // namespace quelt::pkg::converters
