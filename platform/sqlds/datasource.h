// The SQL data-source framework: one object per plug-in around its driver adapter, and the
// data source instances it creates. An instance runs each query of a request once it has a place
// (QueryPlaces), in steps on a small pool of threads: reads the query model, expands macros, runs
// the SQL on a pooled connection, turns the rows into a frame through the adapter's converters, and
// for time series turns long frames wide. A driver with jobs (AsyncDB) has its jobs submitted,
// asked about on timers and read, so a query that waits for its job holds no thread. Each query's
// failure is reported in its own response; the texts of all failed queries of a request go to the
// host logger as one Error line, joined by line feeds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/context.h"
#include "common/result.h"
#include "platform/hostlog/logger.h"
#include "platform/plugin/instance.h"
#include "platform/plugin/query_places.h"
#include "platform/plugin/timers.h"
#include "platform/plugin/work_pool.h"
#include "platform/sqlds/async_queries.h"
#include "platform/sqlds/driver.h"

namespace quelt::platform::sqlds {

// The query-flow messages, as users see them.
inline constexpr const char* kErrorUnmarshalQuery = "error unmarshaling query JSON the Query Model";
inline constexpr const char* kErrorApplyMacros = "Could not apply macros";
inline constexpr const char* kErrorConnectionArgs =
    "received connection arguments but the feature is not enabled";
inline constexpr const char* kErrorQuerying = "error querying the database";
inline constexpr const char* kErrorCanceled = "context canceled";
// Followed by the data source's time limit as a duration ("5m0s"): the whole text of a query that
// ran out of time.
inline constexpr const char* kErrorTimedOut = "query timed out after ";
inline constexpr const char* kErrorProcessResults = "Could not process SQL results";
inline constexpr const char* kHealthOk = "Data source is working";
inline constexpr const char* kNotImplemented = "not implemented";
// The async flow's answers to a query id this data source does not know (another's, a forgotten
// one, one from before a restart) and to a query cancelled through the "cancel" route.
inline constexpr const char* kErrorUnknownQueryId = "unknown query id";
inline constexpr const char* kErrorQueryCancelled = "query cancelled";
// The info notice of a frame read from an earlier job's result, followed by the job's id.
inline constexpr const char* kNoticeResultReused = "result reused from job ";
// Finished jobs an instance keeps for reuse at most.
inline constexpr size_t kFinishedJobsCapacity = 256;

struct Options {
  // Where the Error line of failed queries goes; the host logger on standard error when null.
  std::shared_ptr<hostlog::Logger> Logger;
  // The clock that ages the schema routes' answers and the finished jobs kept for reuse; the
  // steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> Clock;
  // The table of async queries; the process's own when null.
  AsyncQueries* AsyncTable = nullptr;
  // Pace the status calls of a query that waits for its job; the process's own when null.
  plugin::Timers* Timers = nullptr;
  // Runs the blocking steps of queries (a submission, a status call, reading a result); the
  // process's own when null.
  plugin::WorkPool* Pool = nullptr;
  // The places of queries that run at once; the process's own when null.
  plugin::QueryPlaces* Places = nullptr;
};

class SQLDatasource {
 public:
  explicit SQLDatasource(std::shared_ptr<const Driver> driver, Options options = {});

  // Instance creation: Connect (its error passed on unchanged, so the host marks it
  // downstream), the default connection, the resource paths and the driver settings. Opens no
  // connection.
  Result<std::shared_ptr<plugin::Instance>> NewDatasource(
      const Context& context, const plugin::DataSourceInstanceSettings& settings) const;

 private:
  const std::shared_ptr<const Driver> driver_;
  const Options options_;
};

}  // namespace quelt::platform::sqlds
