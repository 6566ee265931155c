#include "platform/sqlds/long_to_wide.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/frames/large_buffer.h"

namespace quelt::platform::sqlds {

namespace {

using frames::Field;
using frames::FieldType;

// Hashes text keys so that a lookup by a view needs no string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

bool IsNumberOrBool(FieldType type) {
  return type != FieldType::String && type != FieldType::Json && type != FieldType::Time;
}

std::optional<size_t> TimeIndex(const frames::Frame& frame) {
  for (size_t i = 0; i < frame.Fields.size(); ++i) {
    if (frame.Fields[i].Type() == FieldType::Time) return i;
  }
  return std::nullopt;
}

// The fixed fill number as a value of the field's type; null where a number does not fit.
frames::Value FillValue(FieldType type, double number) {
  switch (type) {
    case FieldType::Int8:
      return static_cast<int8_t>(number);
    case FieldType::Int16:
      return static_cast<int16_t>(number);
    case FieldType::Int32:
      return static_cast<int32_t>(number);
    case FieldType::Int64:
      return static_cast<int64_t>(number);
    case FieldType::Uint8:
      return static_cast<uint8_t>(number);
    case FieldType::Uint16:
      return static_cast<uint16_t>(number);
    case FieldType::Uint32:
      return static_cast<uint32_t>(number);
    case FieldType::Uint64:
      return static_cast<uint64_t>(number);
    case FieldType::Float32:
      return static_cast<float>(number);
    case FieldType::Float64:
      return number;
    case FieldType::Bool:
      return number != 0;
    default:
      return std::monostate{};
  }
}

}  // namespace

bool IsLongTimeSeries(const frames::Frame& frame) {
  const auto time = TimeIndex(frame);
  if (!time) return false;
  bool has_string = false, has_value = false;
  for (size_t i = 0; i < frame.Fields.size(); ++i) {
    if (i == *time) continue;
    has_string = has_string || frame.Fields[i].Type() == FieldType::String;
    has_value = has_value || IsNumberOrBool(frame.Fields[i].Type());
  }
  return has_string && has_value;
}

Result<frames::Frame> LongToWide(const frames::Frame& frame,
                                 std::optional<frames::FillMissing> fill) {
  if (!IsLongTimeSeries(frame)) {
    return Fail(
        "can not convert to wide series: the frame needs a time field, a string field "
        "and a number field");
  }
  auto rows = frame.RowLen();
  if (!rows) return Fail(rows.error());
  const size_t time_index = *TimeIndex(frame);
  const Field& time = frame.Fields[time_index];
  if (time.NullCount() > 0) {
    return Fail("can not convert to wide series, input has null time values");
  }
  std::vector<size_t> factor_fields, value_fields;
  for (size_t i = 0; i < frame.Fields.size(); ++i) {
    if (i == time_index) continue;
    (frame.Fields[i].Type() == FieldType::String ? factor_fields : value_fields).push_back(i);
  }

  // Rows in time order; equal times keep their order so a later point wins. Large results are
  // mostly in time order already (the query sorts them), which costs one pass to see.
  frames::LargeBuffer<frames::Time> times;
  frames::Time* const time_of = times.Extend(*rows);
  for (size_t r = 0; r < *rows; ++r) time_of[r] = std::get<frames::Time>(time.At(r));
  frames::LargeBuffer<size_t> order;
  size_t* const first = order.Extend(*rows);
  std::iota(first, first + *rows, size_t{0});
  if (!std::is_sorted(time_of, time_of + *rows)) {
    std::stable_sort(first, first + *rows, [&](size_t a, size_t b) { return times[a] < times[b]; });
  }

  frames::Frame wide;
  wide.Name = frame.Name;
  wide.RefID = frame.RefID;
  wide.Meta = frame.Meta;
  Field& wide_time = wide.Fields.emplace_back(time.Name, FieldType::Time, false);

  // Label sets are found by a key built in one reused buffer (each factor's presence, length and
  // text), so a row costs no allocation unless it starts a new set. For each value field and
  // label set, the long row of its point at each wide row (kNone where it has none).
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<frames::Labels> label_sets;
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> set_of_key;
  std::vector<std::vector<size_t>> points;  // by set * value_fields.size() + value index
  std::string key;
  size_t all_wide_rows = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || times[order[i]] != times[order[i - 1]]) ++all_wide_rows;
  }
  wide_time.Reserve(all_wide_rows);
  size_t wide_rows = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const size_t r = order[i];
    if (i == 0 || times[r] != times[order[i - 1]]) {
      wide_time.AppendTime(times[r]);
      ++wide_rows;
    }
    key.clear();
    for (size_t f : factor_fields) {
      const frames::Value value = frame.Fields[f].At(r);
      if (const auto* text = std::get_if<std::string_view>(&value)) {
        const auto size = static_cast<uint32_t>(text->size());
        key.push_back('\1');
        key.append(reinterpret_cast<const char*>(&size), sizeof size);
        key.append(*text);
      } else {
        key.push_back('\0');
      }
    }
    auto found = set_of_key.find(std::string_view(key));
    if (found == set_of_key.end()) {
      frames::Labels labels;
      for (size_t f : factor_fields) {
        const frames::Value value = frame.Fields[f].At(r);
        if (const auto* text = std::get_if<std::string_view>(&value)) {
          labels.emplace(frame.Fields[f].Name, std::string(*text));
        }
      }
      found = set_of_key.emplace(key, label_sets.size()).first;
      label_sets.push_back(std::move(labels));
      points.resize(label_sets.size() * value_fields.size(),
                    std::vector<size_t>(all_wide_rows, kNone));
    }
    for (size_t v = 0; v < value_fields.size(); ++v) {
      points[found->second * value_fields.size() + v][wide_rows - 1] = r;
    }
  }

  // Fields in the order of value field, then label set, as the host expects them.
  std::vector<std::pair<size_t, size_t>> series;  // (value index, label set)
  for (size_t set = 0; set < label_sets.size(); ++set) {
    for (size_t v = 0; v < value_fields.size(); ++v) series.emplace_back(v, set);
  }
  std::sort(series.begin(), series.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return label_sets[a.second] < label_sets[b.second];
  });

  for (const auto& [v, set] : series) {
    std::vector<size_t>& series_points = points[set * value_fields.size() + v];
    const Field& source = frame.Fields[value_fields[v]];
    Field& field = wide.Fields.emplace_back(source.Name, source.Type(), true);
    field.Labels = label_sets[set];
    field.Config = source.Config;
    field.Reserve(wide_rows);
    std::optional<size_t> previous;
    for (const size_t at : series_points) {
      const std::optional<size_t> point = at == kNone ? std::nullopt : std::optional<size_t>(at);
      if (point) previous = point;
      const auto mode = fill ? fill->Mode : frames::FillMode::Null;
      Result<void> appended = Ok();
      if (point) {
        appended = field.AppendFrom(source, *point);
      } else if (mode == frames::FillMode::Previous && previous) {
        appended = field.AppendFrom(source, *previous);
      } else if (mode == frames::FillMode::Value) {
        appended = field.Append(FillValue(source.Type(), fill->Value));
      } else {
        field.AppendNull();
      }
      if (!appended) return Fail(appended.error());
    }
  }
  return wide;
}

}  // namespace quelt::platform::sqlds
