// The framework's query model: what each data query's JSON says, plus what the host sends
// beside it (reference identifier, time range, interval, maximum data points).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/frames/fill_missing.h"
#include "platform/plugin/backend.h"

namespace quelt::platform::sqlds {

// "format": 0 time series, 1 table, 2 logs, 3 trace; any other value is handled like 0.
enum class FormatQueryOption : uint32_t {
  TimeSeries = 0,
  Table = 1,
  Logs = 2,
  Trace = 3,
};

struct Query {
  std::string RawSQL;          // "rawSql"
  FormatQueryOption Format{};  // "format"
  std::string ConnectionArgs;  // "connectionArgs", as JSON text; empty when absent
  std::optional<frames::FillMissing> FillMissing;  // "fillMode": {"Mode", "Value"}
  std::string Schema;                              // "schema"
  std::string Table;                               // "table"
  std::string Column;                              // "column"
  // Grafana's async query flow: "meta": {"queryFlow": "async"} asks to start the job and answer
  // at once; "queryID" asks after a job started so.
  bool AsyncFlow = false;
  std::string QueryID;  // "queryID"

  std::string RefID;
  plugin::TimeRange TimeRange;
  std::chrono::milliseconds Interval{0};
  int64_t MaxDataPoints = 0;

  // A copy with other SQL text.
  Query WithSQL(std::string sql) const {
    Query copy = *this;
    copy.RawSQL = std::move(sql);
    return copy;
  }
};

// Arrays and objects nested deeper than this fail the query: "connectionArgs" is written out
// again, which follows the nesting.
inline constexpr size_t kMaxQueryJsonDepth = 64;

// Reads the query model from the query's JSON. Error texts come from the JSON reader (JSON nested
// deeper than kMaxQueryJsonDepth included) or name the member whose value has the wrong kind;
// they never repeat the input.
Result<Query> GetQuery(const plugin::DataQuery& query);

// True when "connectionArgs" carries something: absent, null, "", {} and [] count as empty.
bool HasConnectionArgs(const Query& query);

}  // namespace quelt::platform::sqlds
