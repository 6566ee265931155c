/*
 * Turns the JSON of a data query into a Query. GetQuery parses the document, reads its members one
 * by one, and then copies the values that the data query carries outside its JSON. A string,
 * format or fill member of the wrong kind fails the whole read through WrongKind, while an absent
 * or null one keeps its default. The connection arguments are stored as JSON text, which
 * HasConnectionArgs later interprets.
 */
#include "platform/sqlds/query.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/json_reader.h"

namespace quelt::platform::sqlds {

namespace {

// Returns the bare unexpected value, which converts to the Result of whichever reader calls it.
std::unexpected<Error> WrongKind(std::string_view member, const nlohmann::json& value,
                                 std::string_view want) {
  return Fail(fmt::format("json: cannot read {} into query model field \"{}\" of type {}",
                          JsonKind(value), member, want));
}

Result<void> ReadString(const nlohmann::json& document, const char* key, std::string& out) {
  const auto found = document.find(key);
  if (found == document.end() || found->is_null()) return Ok();
  if (!found->is_string()) return WrongKind(key, *found, "string");
  out = found->get<std::string>();
  return Ok();
}

// The member of `object` named `key`, compared without regard to case as the front end's
// older model writers did; nullptr when absent.
const nlohmann::json* MemberIgnoringCase(const nlohmann::json& object, std::string_view key) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& name = it.key();
    // Equal lengths also keep the index into the name within bounds below.
    if (name.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(name[i])) ==
             std::tolower(static_cast<unsigned char>(key[i]));
    }
    // Points into the document, so it is usable only while that lives unchanged. If both "Mode"
    // and "mode" are present, "Mode" is returned, as keys are visited in sorted order and capitals
    // sort first.
    if (same) return &*it;
  }
  return nullptr;
}

// An absent or null member gives no fill at all, whereas an empty object gives a FillMissing with
// its defaults.
Result<std::optional<frames::FillMissing>> ReadFillMode(const nlohmann::json& document) {
  const auto found = document.find("fillMode");
  if (found == document.end() || found->is_null()) return std::nullopt;
  if (!found->is_object()) return WrongKind("fillMode", *found, "object");
  frames::FillMissing fill;
  if (const auto* mode = MemberIgnoringCase(*found, "Mode"); mode && !mode->is_null()) {
    // Checked before the cast to the enum. A fraction such as 1.0 is refused because it is not
    // stored as an integer.
    if (!mode->is_number_integer() || mode->get<int64_t>() < 0 || mode->get<int64_t>() > 2) {
      return WrongKind("fillMode.Mode", *mode, "fill mode code 0, 1 or 2");
    }
    fill.Mode = static_cast<frames::FillMode>(mode->get<int64_t>());
  }
  if (const auto* value = MemberIgnoringCase(*found, "Value"); value && !value->is_null()) {
    if (!value->is_number()) return WrongKind("fillMode.Value", *value, "number");
    fill.Value = value->get<double>();
  }
  return fill;
}

}  // namespace

Result<Query> GetQuery(const plugin::DataQuery& data_query) {
  auto document = ReadJson(data_query.JSON, kMaxQueryJsonDepth);
  if (!document) return Fail(document.error());
  if (!document->is_object()) {
    return Fail(fmt::format("json: cannot read {} into the query model", JsonKind(*document)));
  }
  Query query;
  for (const auto& [key, field] : {std::pair{"rawSql", &Query::RawSQL},
                                   {"schema", &Query::Schema},
                                   {"table", &Query::Table},
                                   {"column", &Query::Column},
                                   {"queryID", &Query::QueryID}}) {
    // The first bad member in the order listed above ends the read, whatever its place in the
    // document.
    if (auto read = ReadString(*document, key, query.*field); !read) return Fail(read.error());
  }
  if (const auto format = document->find("format");
      format != document->end() && !format->is_null()) {
    // The parser stores non-negative integers as unsigned, so -1 and 1.0 are both refused;
    // 4294967295 is the largest value accepted.
    if (!format->is_number_unsigned() ||
        format->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
      return WrongKind("format", *format, "unsigned integer");
    }
    query.Format = static_cast<FormatQueryOption>(format->get<uint64_t>());
  }
  if (const auto args = document->find("connectionArgs"); args != document->end()) {
    // Any kind of value is kept, even null, which becomes the text "null".
    query.ConnectionArgs = args->dump();
  }
  if (const auto meta = document->find("meta"); meta != document->end() && meta->is_object()) {
    const auto flow = meta->find("queryFlow");
    query.AsyncFlow =
        flow != meta->end() && flow->is_string() && flow->get<std::string>() == "async";
  }
  auto fill = ReadFillMode(*document);
  if (!fill) return Fail(fill.error());
  query.FillMissing = *fill;

  // Taken from the data query itself, so members with these names in the JSON have no effect.
  query.RefID = data_query.RefID;
  query.TimeRange = data_query.TimeRange;
  query.Interval = data_query.Interval;
  query.MaxDataPoints = data_query.MaxDataPoints;
  return query;
}

bool HasConnectionArgs(const Query& query) {
  const std::string& args = query.ConnectionArgs;
  // Exact comparison is enough because dump() writes compact JSON: "{ }" in the request is stored
  // as "{}". Values such as 0 or false do count as arguments.
  return !(args.empty() || args == "null" || args == "\"\"" || args == "{}" || args == "[]");
}

}  // namespace quelt::platform::sqlds
