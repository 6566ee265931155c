/*
 * Reads a query's rows into a frame and reports what the fields could not hold exactly.
 * FrameFromRows rejects duplicate column names, picks a converter per column and builds a plan
 * whose index i matches field i of the frame. It then reads everything by one of two routes: text
 * written straight into the fields, or values scanned into holders and converted. Both routes fill
 * the same per-column loss counts and say whether the row limit cut the result, from which the
 * notices are made at the end.
 */
#include "platform/sqlds/converter.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/sql/null.h"

namespace quelt::platform::sqlds {

namespace {

// Builds a converter for one holder type: `get` picks the value out of a valid holder, and a
// holder that is not Valid becomes the leading monostate, a null.
template <typename Holder, typename Get>
FrameConverter HolderConverter(frames::FieldType type, Get get) {
  return {type, [get](const sql::Scanner& scanner) -> Result<FieldValue> {
            // The checked cast turns a holder of another type into an error of the query instead
            // of undefined behaviour.
            const auto* holder = dynamic_cast<const Holder*>(&scanner);
            if (holder == nullptr) return Fail("default converter: unexpected holder type");
            if (!holder->Valid) return FieldValue{};
            return FieldValue(get(*holder));
          }};
}

// The field value as the frames library takes it: views into `value`.
frames::Value ToFrameValue(const FieldValue& value) {
  // Strings and JSON pass as views, so the result must be used before `value` goes away.
  // OutOfRange turns into a null and Rounded into its plain double; their counting happens in the
  // caller.
  return std::visit(
      [](const auto& v) -> frames::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return std::string_view(v);
        } else if constexpr (std::is_same_v<T, JsonValue>) {
          return frames::JsonText{v.Text};
        } else if constexpr (std::is_same_v<T, OutOfRange>) {
          return std::monostate{};
        } else if constexpr (std::is_same_v<T, Rounded>) {
          return v.Value;
        } else {
          return v;
        }
      },
      value);
}

frames::Notice OutOfRangeNotice(const frames::Field& field, size_t count) {
  // Only time fields have a year range to name; for other types the text is left out.
  const char* range = field.Type() == frames::FieldType::Time ? " (years 1677 to 2262)" : "";
  return {frames::NoticeSeverity::Warning,
          fmt::format("column {}: {} {} outside the range of a {} field{} {} set to null",
                      field.Name, count, count == 1 ? "value" : "values",
                      frames::FieldTypeName(field.Type()), range, count == 1 ? "was" : "were")};
}

frames::Notice RoundedNotice(const frames::Field& field, size_t count) {
  return {frames::NoticeSeverity::Warning,
          fmt::format("column {}: {} {} more than 15 significant digits and {} rounded to the "
                      "nearest {} value",
                      field.Name, count, count == 1 ? "value has" : "values have",
                      count == 1 ? "was" : "were", frames::FieldTypeName(field.Type()))};
}

// Per column, how many values the fields could not hold and how many they hold rounded.
struct Losses {
  // Indexed by column position, like the plan and the frame's fields.
  std::vector<size_t> out_of_range;
  std::vector<size_t> rounded;
};

}  // namespace

bool Matches(const Converter& converter, std::string_view database_type_name) {
  // The check for an empty name keeps a converter that has only a pattern from matching a column
  // whose type name is empty.
  if (!converter.InputTypeName.empty() && converter.InputTypeName == database_type_name) {
    return true;
  }
  return converter.InputTypeRegex &&
         RE2::PartialMatch(database_type_name, *converter.InputTypeRegex);
}

Converter DefaultConverter(const sql::ColumnType& column) {
  using frames::FieldType;
  // The choice goes by the scan type's name. A column without one gives an empty string, which
  // matches no branch and ends in the raw value case.
  const std::string scan = column.ScanType ? column.ScanType->Name : "";
  Converter converter{.Name = "default", .InputScanType = column.ScanType};
  if (scan == "NullBool") {
    converter.FrameConverter =
        HolderConverter<sql::NullBool>(FieldType::Bool, [](const auto& h) { return h.Bool; });
  } else if (scan == "NullInt16") {
    converter.FrameConverter =
        HolderConverter<sql::NullInt16>(FieldType::Int16, [](const auto& h) { return h.Int16; });
  } else if (scan == "NullInt32") {
    converter.FrameConverter =
        HolderConverter<sql::NullInt32>(FieldType::Int32, [](const auto& h) { return h.Int32; });
  } else if (scan == "NullInt64") {
    converter.FrameConverter =
        HolderConverter<sql::NullInt64>(FieldType::Int64, [](const auto& h) { return h.Int64; });
  } else if (scan == "NullFloat64") {
    converter.FrameConverter = HolderConverter<sql::NullFloat64>(
        FieldType::Float64, [](const auto& h) { return h.Float64; });
  } else if (scan == "NullString") {
    converter.FrameConverter =
        HolderConverter<sql::NullString>(FieldType::String, [](const auto& h) { return h.String; });
  } else if (scan == "NullTime") {
    // Only the instant goes into the field; whatever else the sql::Time carries is dropped.
    converter.FrameConverter = HolderConverter<sql::NullTime>(
        FieldType::Time, [](const auto& h) { return h.Time.Instant; });
  } else {
    // A holder the framework does not know: keep the raw value and show it as text.
    converter.InputScanType = sql::ScanTypeOf<sql::RawValue>("RawValue");
    converter.FrameConverter = {FieldType::String,
                                [](const sql::Scanner& scanner) -> Result<FieldValue> {
                                  // The unchecked cast holds because this converter names RawValue
                                  // as its own scan type just above, and FrameFromRows prefers
                                  // that to the column's.
                                  const auto& raw = static_cast<const sql::RawValue&>(scanner);
                                  if (std::holds_alternative<sql::Null>(raw.Value))
                                    return FieldValue{};
                                  return FieldValue(sql::ValueText(raw.Value));
                                }};
  }
  return converter;
}

namespace {

// How one column is read: the holder its values are scanned into, the conversion from it, and
// the text writer for rows that arrive as text (empty when the converter has none).
struct ColumnPlan {
  sql::ScanType scan_type;
  FrameConverter converter;
  std::function<std::unique_ptr<TextFieldWriter>()> text_writer;
};

// Fills the fields from rows that hand over their text, each value parsed once into its field.
// Answers whether the row limit cut the result short.
Result<bool> ReadText(sql::TextRows& rows, const std::vector<ColumnPlan>& plan, int64_t row_limit,
                      frames::Frame& frame, Losses& losses) {
  std::vector<std::unique_ptr<TextFieldWriter>> writers;
  writers.reserve(plan.size());
  // One writer per column serves the whole result, since it also gathers that column's loss
  // counts.
  for (const ColumnPlan& column : plan) writers.push_back(column.text_writer());
  // Room for the rows the database announced, up to the row limit (or a few million): the
  // fields then grow without copying. Untouched room costs address space, not memory.
  constexpr size_t kMaxReservedRows = size_t{4} << 20;
  // A row limit replaces the cap of 4 << 20 = 4194304 rows. A hint of 50000 with a limit of 1000
  // reserves 1000; a hint of ten million with no limit reserves 4194304.
  const size_t expected =
      std::min(rows.RowsHint(), row_limit > 0 ? static_cast<size_t>(row_limit) : kMaxReservedRows);
  for (frames::Field& field : frame.Fields) field.Reserve(expected);

  // These cells are filled again for each row, so a row is written to the fields before the next
  // one is fetched.
  std::vector<sql::TextCell> cells(plan.size());
  bool truncated = false;
  for (int64_t kept = 0;; ++kept) {
    auto more = rows.NextText(cells);
    if (!more) return Fail(more.error());
    if (!*more) break;
    // The row is fetched before the limit is checked, so a limit of 2 reports truncation only if a
    // third row exists. A result of exactly 2 rows ends at the check above.
    if (row_limit > 0 && kept == row_limit) {
      truncated = true;
      break;
    }
    for (size_t i = 0; i < plan.size(); ++i) {
      if (cells[i].Null) {
        // Left to the writer, because a converter may write something other than a null here.
        writers[i]->AppendNull(frame.Fields[i]);
      } else if (auto appended = writers[i]->Append(cells[i].Text, frame.Fields[i]); !appended) {
        return Fail(appended.error());
      }
    }
  }
  // Reached at the end of the rows or at the limit. A failure returns earlier, and its counts are
  // dropped along with the frame.
  for (size_t i = 0; i < plan.size(); ++i) {
    losses.out_of_range[i] = writers[i]->OutOfRangeCount;
    losses.rounded[i] = writers[i]->RoundedCount;
  }
  return truncated;
}

// Fills the fields through the holders: each row's values scanned, then converted. Answers
// whether the row limit cut the result short.
Result<bool> ReadThroughHolders(sql::Rows& rows, const std::vector<ColumnPlan>& plan,
                                int64_t row_limit, frames::Frame& frame, Losses& losses) {
  std::vector<std::unique_ptr<sql::Scanner>> holders(plan.size());
  // Borrowed pointers into `holders`, set again for each row because the holders are replaced.
  std::vector<sql::Scanner*> dest(plan.size());
  for (int64_t kept = 0; rows.Next(); ++kept) {
    // One row past the limit shows that there is more: stop reading here.
    if (row_limit > 0 && kept == row_limit) return true;
    // Fresh holders for every row: a holder keeps nothing from the previous value.
    for (size_t i = 0; i < plan.size(); ++i) {
      holders[i] = plan[i].scan_type.New();
      dest[i] = holders[i].get();
    }
    if (auto scanned = rows.Scan(dest); !scanned) return Fail(scanned.error());
    for (size_t i = 0; i < plan.size(); ++i) {
      auto value = plan[i].converter.ConverterFunc(*holders[i]);
      if (!value) return Fail(value.error());
      if (std::holds_alternative<OutOfRange>(*value)) ++losses.out_of_range[i];
      if (std::holds_alternative<Rounded>(*value)) ++losses.rounded[i];
      // `value` owns any text the frame value views, so it has to live until the append is done.
      if (auto appended = frame.Fields[i].Append(ToFrameValue(*value)); !appended) {
        return Fail(appended.error());
      }
    }
  }
  // Next answers false at the end of the rows and on an error alike; only Err tells a complete
  // result from a broken one.
  if (rows.Err()) return Fail(*rows.Err());
  return false;
}

}  // namespace

Result<frames::Frame> FrameFromRows(sql::Rows& rows, const std::vector<Converter>& converters,
                                    int64_t row_limit) {
  const std::vector<sql::ColumnType>& columns = rows.ColumnTypes();
  // Compares every pair, case included. Columns id, x, id fail with indices 0 and 2, before any
  // row is read.
  for (size_t i = 0; i < columns.size(); ++i) {
    for (size_t j = i + 1; j < columns.size(); ++j) {
      if (columns[i].Name == columns[j].Name) {
        return Fail(fmt::format(
            "duplicate column names are not allowed, found identical name \"{}\" at column "
            "indices {} and {}",
            columns[i].Name, i, j));
      }
    }
  }

  std::vector<ColumnPlan> plan;
  frames::Frame frame;
  for (const sql::ColumnType& column : columns) {
    const Converter* chosen = nullptr;
    // The order of `converters` is their priority: the first match wins, even if a later one fits
    // more closely.
    for (const Converter& converter : converters) {
      if (Matches(converter, column.DatabaseTypeName)) {
        chosen = &converter;
        break;
      }
    }
    // Declared outside the branch below because `chosen` may point to it until the plan has its
    // copies.
    Converter fallback;
    // The default also steps in when a converter matches but neither it nor the column names a
    // scan type, as there would be no holder to make.
    if (chosen == nullptr || !(chosen->InputScanType || column.ScanType)) {
      fallback = DefaultConverter(column);
      chosen = &fallback;
    }
    // One of the two is set here: the condition above ensures it for a matched converter, and
    // DefaultConverter sets RawValue when the column has none.
    plan.push_back({chosen->InputScanType ? *chosen->InputScanType : *column.ScanType,
                    chosen->FrameConverter, chosen->TextWriter});
    frame.Fields.emplace_back(column.Name, chosen->FrameConverter.FieldType, true);
  }

  // Both readers write to these by index, so they need one zero per column from the start.
  Losses losses{std::vector<size_t>(plan.size(), 0), std::vector<size_t>(plan.size(), 0)};
  auto* text_rows = dynamic_cast<sql::TextRows*>(rows.Driver());
  // The text route is all or nothing: a single column without a text writer sends the whole result
  // through the holders.
  const bool direct = text_rows != nullptr && text_rows->OffersText() &&
                      std::all_of(plan.begin(), plan.end(), [](const ColumnPlan& column) {
                        return column.text_writer != nullptr;
                      });
  const Result<bool> truncated = direct ? ReadText(*text_rows, plan, row_limit, frame, losses)
                                        : ReadThroughHolders(rows, plan, row_limit, frame, losses);
  if (!truncated) return Fail(truncated.error());

  std::vector<frames::Notice> notices;
  // Notices follow column order, out of range before rounded within a column, with truncation
  // last.
  for (size_t i = 0; i < plan.size(); ++i) {
    if (losses.out_of_range[i] > 0) {
      notices.push_back(OutOfRangeNotice(frame.Fields[i], losses.out_of_range[i]));
    }
    if (losses.rounded[i] > 0) notices.push_back(RoundedNotice(frame.Fields[i], losses.rounded[i]));
  }
  if (*truncated) {
    notices.push_back(
        {frames::NoticeSeverity::Warning, fmt::format("result truncated to {} rows", row_limit)});
  }
  // Without notices Meta stays unset, so a caller that needs it has to create it.
  if (!notices.empty()) frame.Meta = frames::FrameMeta{.Notices = std::move(notices)};
  return frame;
}

}  // namespace quelt::platform::sqlds
