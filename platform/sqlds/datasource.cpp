#include "platform/sqlds/datasource.h"

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/duration_text.h"
#include "common/json_reader.h"
#include "platform/hostlog/context_args.h"
#include "platform/plugin/task_pool.h"
#include "platform/sqlds/expiring_cache.h"
#include "platform/sqlds/job_flights.h"
#include "platform/sqlds/long_to_wide.h"
#include "platform/sqlds/query.h"
#include "platform/sqlds/schema_routes.h"

namespace quelt::platform::sqlds {

namespace {

using plugin::DataResponse;
using plugin::ErrorSource;

// A frame without fields that still tells the user which SQL was run.
frames::Frame QueryTextFrame(const std::string& ref_id, const std::string& sql) {
  frames::Frame frame;
  frame.Name = ref_id;
  frame.RefID = ref_id;
  frame.Meta = frames::FrameMeta{.ExecutedQueryString = sql};
  return frame;
}

DataResponse Failure(std::string text, ErrorSource source, frames::Frames frames = {}) {
  DataResponse response;
  response.Frames = std::move(frames);
  response.Error = std::move(text);
  response.ErrorSource = source;
  return response;
}

const char* Visualization(FormatQueryOption format) {
  switch (format) {
    case FormatQueryOption::Table:
      return "table";
    case FormatQueryOption::Logs:
      return "logs";
    case FormatQueryOption::Trace:
      return "trace";
    default:
      return "graph";
  }
}

bool IsTimeSeries(FormatQueryOption format) {
  return format != FormatQueryOption::Table && format != FormatQueryOption::Logs &&
         format != FormatQueryOption::Trace;
}

// The time limit of each query of a request: its context, and how a query it stopped answers.
class TimeLimit {
 public:
  explicit TimeLimit(std::chrono::milliseconds timeout)
      : timeout_(timeout), text_(fmt::format("{}{}", kErrorTimedOut, FormatDuration(timeout))) {}

  // The context of one query of the request `context`, its time limit starting now.
  Context Start(const Context& context) const {
    if (timeout_ <= std::chrono::milliseconds(0)) return context;
    return context.WithDeadline(Context::Clock::now() + timeout_, text_);
  }

  // The answer of a query whose context has ended, nullopt while it lives: one whose time ran
  // out says only that; one whose request was cancelled says so before the driver's text.
  std::optional<DataResponse> Stopped(const Context& context, const Context& query_context,
                                      const std::string& driver_text,
                                      frames::Frames frames = {}) const {
    const std::optional<std::string> cause = query_context.Err();
    if (!cause) return std::nullopt;
    if (!context.Err() && *cause == text_) {
      return Failure(text_, ErrorSource::Downstream, std::move(frames));
    }
    return Failure(fmt::format("{}: {}", kErrorCanceled, driver_text), ErrorSource::Downstream,
                   std::move(frames));
  }

 private:
  const std::chrono::milliseconds timeout_;
  const std::string text_;
};

class SqlInstance : public plugin::Instance {
 public:
  SqlInstance(std::shared_ptr<const Driver> driver,
              const plugin::DataSourceInstanceSettings& instance, std::shared_ptr<sql::DB> db,
              DriverSettings settings, std::shared_ptr<hostlog::Logger> logger,
              SchemaCache::Now now, AsyncQueries* async_table, Options::SleepFn sleep)
      : driver_(driver),
        sleep_(sleep
                   ? std::move(sleep)
                   : Options::SleepFn([](const Context& context, std::chrono::milliseconds pause) {
                       return context.Sleep(pause);
                     })),
        async_db_(driver->NewAsyncDB(instance)),
        async_table_(async_table ? async_table : &AsyncQueries::Shared()),
        data_source_(fmt::format("{}/{}", instance.ID, instance.UID)),
        instance_(instance),
        db_(db),
        settings_(std::move(settings)),
        macros_(MergeMacros(DefaultMacros(), driver->Macros())),
        converters_(driver->InstanceConverters(instance)),
        logger_(std::move(logger)),
        schema_(std::move(driver), instance, std::move(db), settings_.Timeout, now),
        finished_(settings_.ResultReuse, kFinishedJobsCapacity, now) {}

  Result<plugin::QueryDataResponse> QueryData(const Context& context,
                                              const plugin::QueryDataRequest& request) override {
    // Each query runs in its own task of the process's pool, which bounds the threads of all
    // requests together and of each request; a query whose task throws or cannot start fails
    // alone. The time limit runs from here, the wait for a place included, and a query whose
    // request or time limit ends while it waits fails as it would have running.
    const TimeLimit limit(settings_.Timeout);
    std::vector<Context> contexts;
    std::vector<DataResponse> answers(request.Queries.size());
    std::vector<plugin::TaskPool::Task> tasks;
    contexts.reserve(request.Queries.size());
    tasks.reserve(request.Queries.size());
    for (size_t i = 0; i < request.Queries.size(); ++i) {
      contexts.push_back(limit.Start(context));
      tasks.push_back({contexts[i], [&, i] {
                         answers[i] = HandleQuery(context, contexts[i], limit, request.Queries[i]);
                       }});
    }
    const std::vector<Result<void>> ran = plugin::TaskPool::Shared().RunAll(std::move(tasks));
    plugin::QueryDataResponse out;
    for (size_t i = 0; i < request.Queries.size(); ++i) {
      DataResponse& answer = out.Responses[request.Queries[i].RefID];
      if (ran[i]) {
        answer = std::move(answers[i]);
      } else if (ran[i].error().As<plugin::NotRun>() != nullptr) {
        answer = limit.Stopped(context, contexts[i], ran[i].error().message())
                     .value_or(Failure(ran[i].error().message(), ErrorSource::Downstream));
      } else {
        answer = Failure(ran[i].error().message(), ErrorSource::Plugin);
      }
    }

    std::string failures;
    for (const auto& query : request.Queries) {
      const auto& response = out.Responses[query.RefID];
      if (response.Error.empty()) continue;
      if (!failures.empty()) failures += '\n';
      failures += response.Error;
    }
    if (!failures.empty()) {
      logger_->With(hostlog::ContextArgs(context))->Error(failures);
      if (settings_.Errors) return Fail(failures);
    }
    return out;
  }

  Result<plugin::CheckHealthResult> CheckHealth(const Context& context,
                                                const plugin::CheckHealthRequest&) override {
    if (auto tested = driver_->CheckHealth(context, instance_, settings_.Timeout)) return *tested;
    if (auto pinged = db_->PingContext(context); !pinged) {
      return plugin::CheckHealthResult{plugin::HealthStatus::Error, pinged.error().message(), ""};
    }
    return plugin::CheckHealthResult{plugin::HealthStatus::Ok, kHealthOk, ""};
  }

  Result<plugin::CallResourceResponse> CallResource(
      const Context& context, const plugin::CallResourceRequest& request) override {
    if (auto answer = schema_.Answer(context, request)) return *answer;
    if (async_db_ && (request.Path == "cancel" || request.Path == "/cancel")) {
      return CancelAsync(request);
    }
    return plugin::CallResourceResponse{.Status = plugin::kStatusNotFound, .Body = "not found"};
  }

 private:
  DataResponse HandleQuery(const Context& context, const Context& query_context,
                           const TimeLimit& limit, const plugin::DataQuery& data_query) {
    auto query = GetQuery(data_query);
    if (!query) {
      return Failure(fmt::format("{}: {}", kErrorUnmarshalQuery, query.error().message()),
                     ErrorSource::Plugin);
    }

    Interpolated sql = Interpolate(*query, macros_);
    if (sql.error) {
      const bool users_fault =
          sql.error->As<BadArgumentCount>() != nullptr || sql.error->As<MacroSyntax>() != nullptr;
      return Failure(fmt::format("{}: {}", kErrorApplyMacros, sql.error->message()),
                     users_fault ? ErrorSource::Downstream : ErrorSource::Plugin,
                     {QueryTextFrame(query->RefID, sql.text)});
    }

    if (HasConnectionArgs(*query)) {
      return Failure(kErrorConnectionArgs, ErrorSource::Plugin,
                     {QueryTextFrame(query->RefID, sql.text)});
    }

    if (query->AsyncFlow && async_db_) {
      return HandleAsync(context, query_context, limit, *query, sql.text);
    }

    // A failure from here on shows the SQL as sent in the query inspector: what the macros and
    // variables made of it is what the user needs to see then.
    std::string reused_from;
    auto rows = async_db_ ? RunJob(query_context, sql.text, reused_from)
                          : db_->QueryContext(query_context, sql.text);
    if (!rows) {
      if (auto failure = limit.Stopped(context, query_context, rows.error().message(),
                                       SqlFrames(*query, sql.text))) {
        return *failure;
      }
      return Failure(fmt::format("{}: {}", kErrorQuerying, rows.error().message()),
                     ErrorSource::Downstream, SqlFrames(*query, sql.text));
    }
    DataResponse answer = Answer(context, query_context, limit, *query, sql.text, *rows);
    if (!reused_from.empty()) NoteReuse(answer, reused_from);
    return answer;
  }

  // A job run to its end, asked about on the driver's schedule. A context that ends makes the
  // next status call fail with its cause.
  Result<JobStatus> WaitForJob(const Context& context, const std::string& sql,
                               const std::function<void(const std::string&)>& started) {
    auto job = async_db_->StartQuery(context, sql);
    if (!job) return Fail(job.error());
    started(*job);
    for (int polls = 0;; ++polls) {
      (void)sleep_(context, async_db_->PauseBeforePoll(polls));
      auto status = async_db_->QueryStatus(context, *job);
      if (!status) return Fail(status.error());
      if (status->Status == JobStatus::State::Running) continue;
      status->JobId = *job;
      return status;
    }
  }

  // The result of a finished job of `sql` that may serve again, read anew; nullopt when there is
  // none or its result cannot be read any more.
  std::optional<std::pair<sql::Rows, std::string>> Reuse(const Context& context,
                                                         const std::string& sql) {
    const std::optional<JobStatus> done = finished_.Get(sql);
    if (!done) return std::nullopt;
    auto rows = async_db_->GetRows(context, *done);
    if (!rows) {
      finished_.Erase(sql);
      return std::nullopt;
    }
    return std::pair{std::move(*rows), done->JobId};
  }

  // A query that waits: the rows of a finished job of the same SQL while reuse allows (its id in
  // `reused_from`), else of the job in flight for that SQL, else of a new job.
  Result<sql::Rows> RunJob(const Context& query_context, const std::string& sql,
                           std::string& reused_from) {
    if (auto reused = Reuse(query_context, sql)) {
      reused_from = reused->second;
      return std::move(reused->first);
    }
    auto status =
        flights_.Run(query_context, sql, [&](const Context& context, const auto& started) {
          return WaitForJob(context, sql, started);
        });
    if (!status) return Fail(status.error());
    if (status->Status == JobStatus::State::Failed) return Fail(status->Message);
    finished_.Put(sql, *status);
    return async_db_->GetRows(query_context, *status);
  }

  static void NoteReuse(DataResponse& answer, const std::string& job_id) {
    if (answer.Frames.empty()) return;
    auto& meta = answer.Frames.front().Meta;
    if (!meta) meta.emplace();
    meta->Notices.push_back(
        {frames::NoticeSeverity::Info, std::string(kNoticeResultReused) + job_id});
  }

  static frames::Frames SqlFrames(const Query& query, const std::string& sql) {
    return frames::Frames{QueryTextFrame(query.RefID, sql)};
  }

  // The frames of a result: the same for a query that waited for its job and for one that came
  // back for it.
  DataResponse Answer(const Context& context, const Context& query_context, const TimeLimit& limit,
                      const Query& query, const std::string& sql, sql::Rows& rows) {
    auto frame = FrameFromRows(rows, converters_, settings_.RowLimit);
    (void)rows.Close();
    if (!frame) {
      if (auto failure = limit.Stopped(context, query_context, frame.error().message(),
                                       SqlFrames(query, sql))) {
        return *failure;
      }
      return Failure(fmt::format("{}: {}", frame.error().message(), kErrorProcessResults),
                     ErrorSource::Plugin, SqlFrames(query, sql));
    }

    frame->Name = query.RefID;
    frame->RefID = query.RefID;
    // The frame may already carry notices from reading the rows.
    if (!frame->Meta) frame->Meta.emplace();
    frame->Meta->ExecutedQueryString = sql;
    frame->Meta->PreferredVisualization = Visualization(query.Format);
    DataResponse response;
    if (IsTimeSeries(query.Format)) {
      auto row_count = frame->RowLen();
      if (row_count && *row_count == 0) {
        response.Frames.push_back(QueryTextFrame(query.RefID, sql));
        return response;
      }
      if (IsLongTimeSeries(*frame)) {
        auto wide = LongToWide(*frame, query.FillMissing ? query.FillMissing : settings_.FillMode);
        if (!wide)
          return Failure(wide.error().message(), ErrorSource::Plugin, SqlFrames(query, sql));
        frame = std::move(*wide);
      }
    }
    response.Frames.push_back(std::move(*frame));
    return response;
  }

  // Grafana's async flow: a query without an id starts its job and answers at once; one with an
  // id asks the service once and answers "running", the job's failure or its frames.
  DataResponse HandleAsync(const Context& context, const Context& query_context,
                           const TimeLimit& limit, const Query& query, const std::string& sql) {
    const auto progress = [&](const std::string& id, const char* status, const std::string& text) {
      frames::Frame frame = QueryTextFrame(query.RefID, text);
      frame.Meta->Custom = {{"queryID", id}, {"status", status}};
      DataResponse response;
      response.Frames.push_back(std::move(frame));
      return response;
    };
    if (query.QueryID.empty()) {
      // A result that may serve again answers at once; a job in flight for the same SQL is
      // shared.
      if (auto reused = Reuse(query_context, sql)) {
        DataResponse answer = Answer(context, query_context, limit, query, sql, reused->first);
        NoteReuse(answer, reused->second);
        return answer;
      }
      std::optional<std::string> shared = flights_.RunningJob(sql);
      if (!shared) shared = async_table_->RunningJob(data_source_, sql);
      Result<std::string> job =
          shared ? Result<std::string>(*shared) : async_db_->StartQuery(query_context, sql);
      if (!job) {
        if (auto failure = limit.Stopped(context, query_context, job.error().message(),
                                         SqlFrames(query, sql))) {
          return *failure;
        }
        return Failure(fmt::format("{}: {}", kErrorQuerying, job.error().message()),
                       ErrorSource::Downstream, SqlFrames(query, sql));
      }
      const std::string id =
          async_table_->Add({.DataSource = data_source_, .JobId = *job, .SQL = sql});
      return progress(id, "started", sql);
    }

    const std::optional<AsyncQuery> started = async_table_->Find(query.QueryID, data_source_);
    if (!started) return Failure(kErrorUnknownQueryId, ErrorSource::Downstream);
    const auto ended = [&](DataResponse answer) {
      async_table_->Forget(query.QueryID);
      return answer;
    };
    const frames::Frames sent = SqlFrames(query, started->SQL);
    if (started->Cancelled)
      return ended(Failure(kErrorQueryCancelled, ErrorSource::Downstream, sent));
    // The data source's time limit runs from the job's start, as it does for a query that waits.
    if (settings_.Timeout > std::chrono::milliseconds(0) &&
        async_table_->CurrentTime() - started->Started >= settings_.Timeout) {
      return ended(Failure(fmt::format("{}{}", kErrorTimedOut, FormatDuration(settings_.Timeout)),
                           ErrorSource::Downstream, sent));
    }
    auto status = async_db_->QueryStatus(query_context, started->JobId);
    if (!status) {
      if (auto failure = limit.Stopped(context, query_context, status.error().message(), sent)) {
        return *failure;
      }
      return ended(Failure(fmt::format("{}: {}", kErrorQuerying, status.error().message()),
                           ErrorSource::Downstream, sent));
    }
    switch (status->Status) {
      case JobStatus::State::Running:
        return progress(query.QueryID, "running", started->SQL);
      case JobStatus::State::Failed:
        return ended(Failure(fmt::format("{}: {}", kErrorQuerying, status->Message),
                             ErrorSource::Downstream, sent));
      case JobStatus::State::Finished:
        break;
    }
    status->JobId = started->JobId;
    finished_.Put(started->SQL, *status);
    auto rows = async_db_->GetRows(query_context, *status);
    if (!rows) {
      if (auto failure = limit.Stopped(context, query_context, rows.error().message(), sent)) {
        return *failure;
      }
      return ended(Failure(fmt::format("{}: {}", kErrorQuerying, rows.error().message()),
                           ErrorSource::Downstream, sent));
    }
    return ended(Answer(context, query_context, limit, query, started->SQL, *rows));
  }

  // POST "cancel" with {"queryId": ID}: the query then answers kErrorQueryCancelled, and nothing
  // more is asked of the service for it. The job itself is left to the service, which offers no
  // way to stop it.
  plugin::CallResourceResponse CancelAsync(const plugin::CallResourceRequest& request) {
    const auto text = &plugin::TextResponse;
    if (request.Method != "POST") return text(405, "use POST");
    auto body = ReadJson(request.Body, 1);
    if (!body || !body->is_object() || !body->contains("queryId") ||
        !(*body)["queryId"].is_string()) {
      return text(plugin::kStatusBadRequest, "send {\"queryId\": \"<id>\"}");
    }
    if (!async_table_->Cancel((*body)["queryId"].get<std::string>(), data_source_)) {
      return text(plugin::kStatusNotFound, kErrorUnknownQueryId);
    }
    return plugin::JsonResponse("{}");
  }

  const std::shared_ptr<const Driver> driver_;
  const Options::SleepFn sleep_;
  const std::shared_ptr<AsyncDB> async_db_;
  AsyncQueries* const async_table_;
  // Who started an async query: the host's numeric id and uid of the data source.
  const std::string data_source_;
  const plugin::DataSourceInstanceSettings instance_;
  const std::shared_ptr<sql::DB> db_;
  const DriverSettings settings_;
  const sqlds::Macros macros_;
  const std::vector<Converter> converters_;
  const std::shared_ptr<hostlog::Logger> logger_;
  SchemaRoutes schema_;
  JobFlights flights_;
  // Finished jobs by their SQL, while their result may serve again.
  ExpiringCache<JobStatus> finished_;
};

}  // namespace

SQLDatasource::SQLDatasource(std::shared_ptr<const Driver> driver, Options options)
    : driver_(std::move(driver)), options_(std::move(options)) {}

Result<std::shared_ptr<plugin::Instance>> SQLDatasource::NewDatasource(
    const Context& context, const plugin::DataSourceInstanceSettings& settings) const {
  auto db = driver_->Connect(context, settings, "");
  if (!db) return Fail(db.error());
  auto logger = options_.Logger ? options_.Logger : hostlog::Logger::New({});
  return std::shared_ptr<plugin::Instance>(std::make_shared<SqlInstance>(
      driver_, settings, std::move(*db), driver_->Settings(context, settings), std::move(logger),
      options_.Clock, options_.AsyncTable, options_.Sleep));
}

}  // namespace quelt::platform::sqlds
