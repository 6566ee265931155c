/*
 * Fills the driver's holders from row values, prints them, and makes the row values for typed
 * data. The strict numeric holders share ScanExactly, and NullDate and NullTimeStamp share
 * ScanTime. TimeValue and ScanTime are two ends of one agreement: a time that FitsTime refuses
 * travels as a typed value, and ScanTime recognises it there and leaves the holder null with
 * OutOfRange set.
 */
#include "client/sqldriver/data.h"

#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace quelt::client::sqldriver {
namespace {

// get_if matches the held kind alone, so nothing is widened or narrowed: an int64 of 3 offered to
// an int16 holder fails. Null also resets the field, so no earlier number stays behind, while a
// mismatch leaves field and valid as they were.
template <typename Kind, typename Holder, typename Field>
Result<void> ScanExactly(const sql::Value& value, Field& field, bool& valid, const char* name) {
  if (std::holds_alternative<sql::Null>(value)) {
    field = Field{};
    valid = false;
    return Ok();
  }
  if (const Kind* exact = std::get_if<Kind>(&value)) {
    field = *exact;
    valid = true;
    return Ok();
  }
  return Fail(fmt::format("cannot convert {} to {}", sql::TypeName(value), name));
}

// The wall-clock fields of a time in its own zone.
std::tm WallClock(const sql::Time& time) {
  using namespace std::chrono;
  // The offset is added before the split into day and clock, so 23:00 UTC on 8 March with offset
  // 3600 becomes 00:00 on 9 March. floor keeps times before 1970 in the right second and day.
  const auto local = floor<seconds>(time.Instant) + seconds(time.Offset);
  const auto days = floor<std::chrono::days>(local);
  const year_month_day date(days);
  const hh_mm_ss clock(local - days);
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0; DateText adds both back.
  tm.tm_year = static_cast<int>(date.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  tm.tm_hour = static_cast<int>(clock.hours().count());
  tm.tm_min = static_cast<int>(clock.minutes().count());
  tm.tm_sec = static_cast<int>(clock.seconds().count());
  return tm;
}

std::string DateText(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The time and zone offset of a date or timestamp; nullopt for any other value.
std::optional<std::pair<data::TimePoint, int32_t>> TimeOf(const data::Data& value) {
  // The offset is asked for only when the time fits. The 0 used otherwise is not read, because
  // ScanTime drops such a time first.
  if (const auto* date = dynamic_cast<const data::Date*>(&value)) {
    return std::pair{date->Time(), FitsTime(date->Time()) ? date->UtcOffset() : 0};
  }
  if (const auto* stamp = dynamic_cast<const data::Timestamp*>(&value)) {
    return std::pair{stamp->Time(), FitsTime(stamp->Time()) ? stamp->UtcOffset() : 0};
  }
  return std::nullopt;
}

Result<void> ScanTime(const sql::Value& value, sql::NullTime& holder, bool& out_of_range) {
  // Cleared first, so a holder that is scanned again does not keep the mark of an earlier value.
  out_of_range = false;
  if (const auto* typed = std::get_if<sql::Typed>(&value)) {
    // The pointer form of any_cast gives null for another content type instead of throwing, and
    // such values fall through to the standard scan.
    const auto* entry = std::any_cast<data::DataPtr>(&typed->Value);
    if (entry != nullptr && *entry != nullptr) {
      if (const auto time = TimeOf(**entry)) {
        if (!FitsTime(time->first)) {
          holder.Time = {};
          holder.Valid = false;
          out_of_range = true;
          return Ok();
        }
        // Going from milliseconds to nanoseconds multiplies by a million, which could overflow 64
        // bits without the FitsTime check above.
        holder.Time = {std::chrono::time_point_cast<std::chrono::nanoseconds>(time->first),
                       time->second};
        holder.Valid = true;
        return Ok();
      }
    }
  }
  // The qualified name turns off virtual dispatch. A plain Scan call would reach the override in
  // NullDate or NullTimeStamp, which calls this function again without end.
  return holder.sql::NullTime::Scan(value);
}

}  // namespace

bool FitsTime(data::TimePoint time) {
  // The division gives 9223372036854, the largest count of milliseconds that still fits in 64 bits
  // once multiplied by a million.
  constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1'000'000;
  const int64_t millis = time.time_since_epoch().count();
  return millis >= -kMaxMillis && millis <= kMaxMillis;
}

Result<void> NullDate::Scan(const sql::Value& value) { return ScanTime(value, *this, OutOfRange); }

Result<void> NullTimeStamp::Scan(const sql::Value& value) {
  return ScanTime(value, *this, OutOfRange);
}

Result<void> NullInt8::Scan(const sql::Value& value) {
  return ScanExactly<int8_t, NullInt8>(value, Int8, Valid, "NullInt8");
}
Result<void> NullInt16::Scan(const sql::Value& value) {
  return ScanExactly<int16_t, NullInt16>(value, Int16, Valid, "NullInt16");
}
Result<void> NullFloat32::Scan(const sql::Value& value) {
  return ScanExactly<float, NullFloat32>(value, Float32, Valid, "NullFloat32");
}

std::string NullDate::String() const {
  // A holder never filled holds the zero time, which reads as the first day of year 1.
  if (!Valid && Time == sql::Time{}) return "0001-01-01";
  return DateText(WallClock(Time));
}

std::string NullTimeStamp::String() const {
  if (!Valid && Time == sql::Time{}) return "0001-01-01 00:00:00.000";
  const std::tm tm = WallClock(Time);
  // Taking the floor keeps the remainder from being negative before 1970: one millisecond before
  // the epoch prints as .999. The zone offset is in whole seconds and cannot change this fraction.
  const auto since_second = Time.Instant - std::chrono::floor<std::chrono::seconds>(Time.Instant);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_second).count();
  return fmt::format("{} {:02}:{:02}:{:02}.{:03}", DateText(tm), tm.tm_hour, tm.tm_min, tm.tm_sec,
                     millis);
}

Result<void> Decimal::Scan(const sql::Value& source) {
  // The scan works on a copy of the fields, which are written back only after it succeeds, so a
  // failure leaves this holder as it was. Null reaches the receiver as an empty any.
  data::Decimal receiver(precision, scale, value, Valid);
  std::any offered;
  if (const auto* typed = std::get_if<sql::Typed>(&source)) {
    offered = typed->Value;
  } else if (!std::holds_alternative<sql::Null>(source)) {
    return Fail(fmt::format("cannot convert {} to Decimal", sql::TypeName(source)));
  }
  if (auto scanned = receiver.Scan(offered); !scanned) return scanned;
  precision = receiver.Precision();
  scale = receiver.Scale();
  value = receiver.Value();
  Valid = receiver.Valid;
  return Ok();
}

Result<void> Binary::Scan(const sql::Value& value) {
  if (std::holds_alternative<sql::Null>(value)) {
    bytes.reset();
    return Ok();
  }
  if (const auto* given = std::get_if<sql::Bytes>(&value)) {
    bytes = *given;
    return Ok();
  }
  return Fail(fmt::format("cannt convert {} to sqldriver.Binary", sql::TypeName(value)));
}

std::string Binary::String() const {
  return data::Binary(bytes.value_or(std::vector<uint8_t>{})).Sql();
}

// The value must not be null, as its String is called here. The any has to hold a DataPtr itself,
// because ScanTime asks for exactly that type.
sql::Value TypedValue(const data::DataPtr& value) {
  return sql::Typed{.TypeName = data::ScanSourceTypeName(std::any(value)),
                    .Value = value,
                    .Text = value->String()};
}

sql::Value TimeValue(const data::DataPtr& value, data::TimePoint time, int32_t offset) {
  if (!FitsTime(time)) return TypedValue(value);
  return sql::Time{std::chrono::time_point_cast<std::chrono::nanoseconds>(time), offset};
}

}  // namespace quelt::client::sqldriver
