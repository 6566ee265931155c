/*
 * Turns typed SQL values into SQL literals and display text, and fills them from loosely typed
 * sources. Each Scan goes through ScanInto, which has Resolve look inside the std::any for a null
 * or a typed value and then accepts only the receiver's own kind. A refusal names both sides, the
 * source through ScanSourceTypeName and the receiver through KindName. Dates and timestamps are
 * rendered through ToLocal, so their text and offsets depend on the process's time zone.
 */
#include "client/data/data.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <tuple>
#include <type_traits>
#include <typeinfo>

#include <fmt/format.h>

#include "client/datatype/data_type_parser.h"
#include "common/text.h"

namespace quelt::client::data {

namespace {

using Kinds = std::tuple<BigInt, Int, SmallInt, TinyInt, Bool, Double, Float, Decimal, StringData,
                         Binary, Date, Timestamp, NullData, Char, VarChar>;

// Declared without a body, so there is no default name: a kind added to Kinds needs its own
// specialization, because KindNameOf instantiates this for the whole tuple.
template <typename K>
constexpr std::string_view KindName();
template <>
constexpr std::string_view KindName<BigInt>() {
  return "BigInt";
}
template <>
constexpr std::string_view KindName<Int>() {
  return "Int";
}
template <>
constexpr std::string_view KindName<SmallInt>() {
  return "SmallInt";
}
template <>
constexpr std::string_view KindName<TinyInt>() {
  return "TinyInt";
}
template <>
constexpr std::string_view KindName<Bool>() {
  return "Bool";
}
template <>
constexpr std::string_view KindName<Double>() {
  return "Double";
}
template <>
constexpr std::string_view KindName<Float>() {
  return "Float";
}
template <>
constexpr std::string_view KindName<Decimal>() {
  return "Decimal";
}
// The name shown in errors is "String", without the "Data" of the class name.
template <>
constexpr std::string_view KindName<StringData>() {
  return "String";
}
template <>
constexpr std::string_view KindName<Binary>() {
  return "Binary";
}
template <>
constexpr std::string_view KindName<Date>() {
  return "Date";
}
template <>
constexpr std::string_view KindName<Timestamp>() {
  return "Timestamp";
}
template <>
constexpr std::string_view KindName<NullData>() {
  return "NullData";
}
template <>
constexpr std::string_view KindName<Char>() {
  return "Char";
}
template <>
constexpr std::string_view KindName<VarChar>() {
  return "VarChar";
}

// What a Scan source stands for: nothing (null), a typed value, or a plain value.
struct Source {
  bool null = false;
  // Borrowed: points into the std::any or at the object its pointer refers to, so it must not be
  // used after the source is gone.
  const Data* data = nullptr;
};

// std::any_cast matches the stored type exactly and knows nothing of base classes, so every way of
// holding a K needs its own test: by value, by raw pointer and by shared_ptr, the pointers const
// or not. A null pointer still returns true, with null set, because the kind was recognized and
// the search must end.
template <typename K>
bool ResolveAs(const std::any& any, Source* out) {
  if (const K* value = std::any_cast<K>(&any)) {
    out->data = value;
  } else if (const auto* p = std::any_cast<const K*>(&any)) {
    *p ? (void)(out->data = *p) : (void)(out->null = true);
  } else if (const auto* p = std::any_cast<K*>(&any)) {
    *p ? (void)(out->data = *p) : (void)(out->null = true);
  } else if (const auto* p = std::any_cast<std::shared_ptr<const K>>(&any)) {
    *p ? (void)(out->data = p->get()) : (void)(out->null = true);
  } else if (const auto* p = std::any_cast<std::shared_ptr<K>>(&any)) {
    *p ? (void)(out->data = p->get()) : (void)(out->null = true);
  } else {
    return false;
  }
  return true;
}

// Handles to the base class are tried before the concrete kinds. When nothing matches, both fields
// keep their defaults, which is how callers recognize a plain value such as an int64_t or a
// std::string.
Source Resolve(const std::any& any) {
  Source out;
  if (!any.has_value() || any.type() == typeid(std::nullptr_t)) {
    out.null = true;
  } else if (const auto* p = std::any_cast<DataPtr>(&any)) {
    *p ? (void)(out.data = p->get()) : (void)(out.null = true);
  } else if (const auto* p = std::any_cast<std::shared_ptr<Data>>(&any)) {
    *p ? (void)(out.data = p->get()) : (void)(out.null = true);
  } else if (const auto* p = std::any_cast<const Data*>(&any)) {
    *p ? (void)(out.data = *p) : (void)(out.null = true);
  } else if (const auto* p = std::any_cast<Data*>(&any)) {
    *p ? (void)(out.data = *p) : (void)(out.null = true);
  } else {
    // The fold over || stops at the first kind that matches. The Kinds{} object only supplies the
    // types, which requires each kind to be default constructible.
    std::apply(
        [&](const auto&... kinds) { (ResolveAs<std::decay_t<decltype(kinds)>>(any, &out) || ...); },
        Kinds{});
  }
  return out;
}

// Tests the dynamic type against Kinds in tuple order and keeps the first match, so a kind derived
// from another would have to stand before it. A class outside the tuple stays "Data".
std::string_view KindNameOf(const Data& data) {
  std::string_view name = "Data";
  std::apply(
      [&](const auto&... kinds) {
        (void)((dynamic_cast<const std::decay_t<decltype(kinds)>*>(&data)
                    ? (name = KindName<std::decay_t<decltype(kinds)>>(), true)
                    : false) ||
               ...);
      },
      Kinds{});
  return name;
}

// __cxa_demangle returns a malloc'ed buffer that the caller must free, hence the copy into a
// string first. On failure the mangled name is used, and free(nullptr) does nothing.
std::string Demangle(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

// The shared step of every Scan: take the source when it is (or refers to) the receiver's kind.
template <typename K>
Result<void> ScanInto(K* receiver, const std::any& any) {
  const Source source = Resolve(any);
  // A null source succeeds and leaves the receiver's old value in place.
  if (source.null) return Ok();
  // A plain value has a null data pointer, for which dynamic_cast gives null as well, so it falls
  // through to the error. There is no widening between kinds: scanning an Int into a BigInt fails
  // with "cannot convert Int to BigInt".
  if (const K* same = dynamic_cast<const K*>(source.data)) {
    *receiver = *same;
    return Ok();
  }
  return Fail(fmt::format("cannot convert {} to {}", ScanSourceTypeName(any), KindName<K>()));
}

// "%E": six digits after the point, upper-case exponent of at least two digits.
std::string Scientific(double value) {
  // NaN and the infinities are spelled out here because fmt would write them differently. A finite
  // 1234.5 becomes 1.234500E+03.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.6E}", value);
}

// Backslash and single quote each get a backslash in front, so neither can end or alter the
// literal: it's becomes 'it\'s'. Other bytes are copied unchanged. The reserve covers only the two
// outer quotes, and escapes may grow the string further.
std::string Quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

struct LocalTime {
  std::tm tm{};
  // From 0 to 999, also for times before 1970.
  int millis = 0;
};

LocalTime ToLocal(TimePoint time) {
  // Whole seconds and the milliseconds left, by integer division: a chrono floor to seconds and
  // back overflows at the ends of the range.
  static_assert(std::is_same_v<TimePoint::period, std::milli>);
  const int64_t count = time.time_since_epoch().count();
  int64_t seconds = count / 1000;
  int64_t millis = count % 1000;
  // Division truncates toward zero, so times before the epoch need a borrow: -1 ms gives 0 s and
  // -1 ms, which becomes -1 s and 999 ms.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  const std::time_t t = seconds;
  LocalTime out;
  out.millis = static_cast<int>(millis);
  // If the local conversion fails, the fields are taken in UTC instead.
  if (localtime_r(&t, &out.tm) == nullptr) gmtime_r(&t, &out.tm);
  return out;
}

// tm_year counts from 1900 and tm_mon from 0. The year is widened before the addition so that it
// cannot overflow an int. The sign is written apart from the padded digits, since the width would
// otherwise count it: year -5 gives -0005, not -005.
std::string DateText(const std::tm& tm) {
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  return fmt::format("{}{:04d}-{:02d}-{:02d}", year < 0 ? "-" : "", year < 0 ? -year : year,
                     tm.tm_mon + 1, tm.tm_mday);
}

// Seconds east of UTC in force at that instant, so one zone can give different offsets in summer
// and winter.
int32_t OffsetAt(TimePoint time) { return static_cast<int32_t>(ToLocal(time).tm.tm_gmtoff); }

}  // namespace

std::string ScanSourceTypeName(const std::any& source) {
  if (!source.has_value() || source.type() == typeid(std::nullptr_t)) return "<nil>";
  const Source resolved = Resolve(source);
  // A typed null pointer has no data here and goes on to the type tests below, ending with its
  // demangled pointer type.
  if (resolved.data != nullptr) return std::string(KindNameOf(*resolved.data));
  const std::type_info& type = source.type();
  if (type == typeid(int8_t)) return "int8";
  if (type == typeid(int16_t)) return "int16";
  if (type == typeid(int32_t)) return "int32";
  if (type == typeid(int64_t)) return "int64";
  if (type == typeid(uint8_t)) return "uint8";
  if (type == typeid(uint16_t)) return "uint16";
  if (type == typeid(uint32_t)) return "uint32";
  if (type == typeid(uint64_t)) return "uint64";
  if (type == typeid(float)) return "float32";
  if (type == typeid(double)) return "float64";
  if (type == typeid(bool)) return "bool";
  if (type == typeid(std::string) || type == typeid(std::string_view) ||
      type == typeid(const char*)) {
    return "string";
  }
  if (type == typeid(std::vector<uint8_t>)) return "[]uint8";
  // TimePoint counts milliseconds while the system clock may use another unit, which makes them
  // distinct types, so both are tested.
  if (type == typeid(std::chrono::system_clock::time_point) || type == typeid(TimePoint)) {
    return "time.Time";
  }
  return Demangle(type);
}

// The suffix carries the type in the literal: 42 is 42L here but plain 42 in String. SmallInt,
// TinyInt and Decimal mark theirs in the same way.
std::string BigInt::Sql() const { return fmt::format("{}L", value_); }
std::string BigInt::String() const { return fmt::format("{}", value_); }
Result<void> BigInt::Scan(const std::any& source) { return ScanInto(this, source); }

std::string Int::Sql() const { return fmt::format("{}", value_); }
std::string Int::String() const { return fmt::format("{}", value_); }
Result<void> Int::Scan(const std::any& source) { return ScanInto(this, source); }

std::string SmallInt::Sql() const { return fmt::format("{}s", value_); }
std::string SmallInt::String() const { return fmt::format("{}", value_); }

// Widened to int so that the value is formatted as a number, not as a character: -5 gives -5Y.
std::string TinyInt::Sql() const { return fmt::format("{}Y", static_cast<int>(value_)); }
std::string TinyInt::String() const { return fmt::format("{}", static_cast<int>(value_)); }
Result<void> TinyInt::Scan(const std::any& source) { return ScanInto(this, source); }

std::string Bool::Sql() const { return value_ ? "true" : "false"; }
std::string Bool::String() const { return value_ ? "true" : "false"; }
Result<void> Bool::Scan(const std::any& source) { return ScanInto(this, source); }

std::string Double::Sql() const { return Scientific(value_); }
std::string Double::String() const { return Scientific(value_); }
Result<void> Double::Scan(const std::any& source) { return ScanInto(this, source); }

// The number is written just as for Double, so the cast is what keeps the value a float.
std::string Float::Sql() const { return fmt::format("cast({} as float)", Scientific(value_)); }
std::string Float::String() const { return Scientific(value_); }
Result<void> Float::Scan(const std::any& source) { return ScanInto(this, source); }

// The value is held as text and is not reformatted, so trailing zeros survive: 1.10 gives 1.10BD.
std::string Decimal::Sql() const { return value_ + "BD"; }
std::string Decimal::String() const { return value_; }
DataTypePtr Decimal::Type() const {
  return std::make_shared<const datatype::DecimalType>(precision_, scale_);
}
Result<void> Decimal::Scan(const std::any& source) { return ScanInto(this, source); }

std::string StringData::Sql() const { return Quoted(value_); }
Result<void> StringData::Scan(const std::any& source) { return ScanInto(this, source); }

std::string Binary::String() const {
  std::string out = "unhex('";
  // Room for the prefix already in place, two hex digits per byte and the closing two characters:
  // 3 bytes need 7 + 6 + 2 = 15.
  out.reserve(out.size() + value_.size() * 2 + 2);
  AppendHex(out, value_.data(), value_.size());
  out += "')";
  return out;
}
std::string Binary::Sql() const { return String(); }
Result<void> Binary::Scan(const std::any& source) {
  // Raw bytes are accepted besides a Binary and are copied. They must be caught before ScanInto,
  // which would refuse them as a plain value.
  if (const auto* bytes = std::any_cast<std::vector<uint8_t>>(&source)) {
    value_ = *bytes;
    return Ok();
  }
  return ScanInto(this, source);
}

// The calendar day is the one in the local zone: the epoch itself reads 1969-12-31 west of
// Greenwich.
std::string Date::String() const { return DateText(ToLocal(time_).tm); }
std::string Date::Sql() const { return fmt::format("date'{}'", String()); }
Result<void> Date::Scan(const std::any& source) { return ScanInto(this, source); }
int32_t Date::UtcOffset() const { return OffsetAt(time_); }

// Milliseconds are written even when zero. In UTC, one millisecond before the epoch gives
// 1969-12-31 23:59:59.999.
std::string Timestamp::String() const {
  const LocalTime local = ToLocal(time_);
  return fmt::format("{} {:02d}:{:02d}:{:02d}.{:03d}", DateText(local.tm), local.tm.tm_hour,
                     local.tm.tm_min, local.tm.tm_sec, local.millis);
}
std::string Timestamp::Sql() const { return fmt::format("timestamp'{}'", String()); }
Result<void> Timestamp::Scan(const std::any& source) { return ScanInto(this, source); }
int32_t Timestamp::UtcOffset() const { return OffsetAt(time_); }

std::string Char::Sql() const { return Quoted(data_); }
// The declared length appears only in the type; Sql neither pads nor cuts the text to it.
DataTypePtr Char::Type() const { return std::make_shared<const datatype::CharType>(length_); }
Result<void> Char::Scan(const std::any& source) { return ScanInto(this, source); }

std::string VarChar::Sql() const { return Quoted(data_); }
DataTypePtr VarChar::Type() const { return std::make_shared<const datatype::VarcharType>(length_); }
Result<void> VarChar::Scan(const std::any& source) { return ScanInto(this, source); }

// An empty record refuses every index. A null entry is returned as it is, so callers must check
// the pointer as String does.
Result<DataPtr> Record::Get(size_t index) const {
  if (index >= entries_.size()) {
    return Fail(fmt::format("index out of range [{}] with length {}", index, entries_.size()));
  }
  return entries_[index];
}

// Null entries print as NULL: a BigInt 1 and a null give [1, NULL], and an empty record gives [].
std::string Record::String() const {
  std::string out = "[";
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) out += ", ";
    out += entries_[i] ? entries_[i]->String() : "NULL";
  }
  out += ']';
  return out;
}

// The text is a count of milliseconds since the epoch, not a formatted date: "1500" is one and a
// half seconds after it. A parse error is passed on unchanged.
Result<Timestamp> NewTimestamp(std::string_view text) {
  const auto millis = datatype::ParseInt64(text);
  if (!millis) return std::unexpected(millis.error());
  return Timestamp(TimePoint(std::chrono::milliseconds(*millis)));
}

}  // namespace quelt::client::data
