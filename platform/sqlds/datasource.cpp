#include "platform/sqlds/datasource.h"

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/duration_text.h"
#include "common/json_reader.h"
#include "platform/hostlog/context_args.h"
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

// One request's queries on their way: each answers into its slot, and the last completes it.
struct RequestRun {
  RequestRun(const Context& request_context, plugin::QueryDataRequest queries,
             std::chrono::milliseconds timeout, plugin::Instance::QueryDataDone on_done,
             std::shared_ptr<plugin::QueryPlaces::Share> places_share)
      : context(request_context),
        request(std::move(queries)),
        limit(timeout),
        answers(request.Queries.size()),
        left(request.Queries.size()),
        done(std::move(on_done)),
        share(std::move(places_share)) {
    contexts.reserve(request.Queries.size());
    for (size_t i = 0; i < request.Queries.size(); ++i) contexts.push_back(limit.Start(context));
  }

  const Context context;
  const plugin::QueryDataRequest request;
  const TimeLimit limit;
  std::vector<Context> contexts;
  std::vector<DataResponse> answers;
  std::atomic<size_t> left;
  plugin::Instance::QueryDataDone done;
  const std::shared_ptr<plugin::QueryPlaces::Share> share;
};

// A query's answer, given once: a step that throws after another gave it changes nothing.
class AnswerOnce {
 public:
  explicit AnswerOnce(std::function<void(DataResponse)> give) : give_(std::move(give)) {}
  void Give(DataResponse response) {
    if (given_.exchange(true)) return;
    auto give = std::move(give_);
    give(std::move(response));
  }

 private:
  std::atomic<bool> given_{false};
  std::function<void(DataResponse)> give_;
};

class SqlInstance : public plugin::Instance, public std::enable_shared_from_this<SqlInstance> {
 public:
  SqlInstance(std::shared_ptr<const Driver> driver,
              const plugin::DataSourceInstanceSettings& instance, std::shared_ptr<sql::DB> db,
              DriverSettings settings, std::shared_ptr<hostlog::Logger> logger,
              const Options& options)
      : driver_(driver),
        timers_(options.Timers ? *options.Timers : plugin::Timers::Shared()),
        pool_(options.Pool ? *options.Pool : plugin::WorkPool::Shared()),
        places_(options.Places ? *options.Places : plugin::QueryPlaces::Shared()),
        async_db_(driver->NewAsyncDB(instance)),
        async_table_(options.AsyncTable ? options.AsyncTable : &AsyncQueries::Shared()),
        data_source_(fmt::format("{}/{}", instance.ID, instance.UID)),
        instance_(instance),
        db_(db),
        settings_(std::move(settings)),
        macros_(MergeMacros(DefaultMacros(), driver->Macros())),
        converters_(driver->InstanceConverters(instance)),
        logger_(std::move(logger)),
        schema_(std::move(driver), instance, std::move(db), settings_.Timeout, options.Clock),
        flights_(timers_),
        finished_(settings_.ResultReuse, kFinishedJobsCapacity, options.Clock) {}

  // Waits for the answer of QueryDataAsync. For callers that have a thread to spare (tests,
  // tools); the server's data calls answer through the callback.
  Result<plugin::QueryDataResponse> QueryData(const Context& context,
                                              const plugin::QueryDataRequest& request) override {
    // Shared with the callback, which may still be returning from set_value when get returns.
    auto answered = std::make_shared<std::promise<Result<plugin::QueryDataResponse>>>();
    auto answer = answered->get_future();
    QueryDataAsync(context, request, [answered](Result<plugin::QueryDataResponse> out) {
      answered->set_value(std::move(out));
    });
    return answer.get();
  }

  // Each query takes a place among those of the process and of its request, then runs in steps
  // on the pool; a query whose job waits holds its place but no thread. The time limit runs
  // from here, the wait for a place included, and a query whose request or time limit ends while
  // it waits fails as it would have running.
  void QueryDataAsync(const Context& context, plugin::QueryDataRequest request,
                      QueryDataDone done) override {
    auto run = std::make_shared<RequestRun>(context, std::move(request), settings_.Timeout,
                                            std::move(done), places_.NewShare());
    if (run->request.Queries.empty()) return Complete(run);
    for (size_t i = 0; i < run->request.Queries.size(); ++i) {
      places_.Enter(run->share, run->contexts[i],
                    [self = shared_from_this(), run, i](std::optional<Error> refused) {
                      if (refused) {
                        // Told on a canceller's or the timers' thread: the answer is made on the
                        // pool, as the last query's answer completes the request.
                        self->pool_.Post([self, run, i, refused = std::move(*refused)] {
                          self->Finish(
                              run, i, false,
                              run->limit.Stopped(run->context, run->contexts[i], refused.message())
                                  .value_or(Failure(refused.message(), ErrorSource::Downstream)));
                        });
                        return;
                      }
                      self->pool_.Post([self, run, i] { self->StartQuery(run, i); });
                    });
    }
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
  // Runs step on the pool; what it throws answers the query with an internal error.
  void Post(const std::shared_ptr<AnswerOnce>& answer, std::function<void()> step) {
    pool_.Post([answer, step = std::move(step)] {
      try {
        step();
      } catch (const std::exception& e) {
        answer->Give(Failure(fmt::format("internal error: {}", e.what()), ErrorSource::Plugin));
      } catch (...) {
        answer->Give(Failure("internal error: unknown exception", ErrorSource::Plugin));
      }
    });
  }

  void StartQuery(const std::shared_ptr<RequestRun>& run, size_t i) {
    auto answer =
        std::make_shared<AnswerOnce>([self = shared_from_this(), run, i](DataResponse response) {
          self->Finish(run, i, true, std::move(response));
        });
    Post(answer, [self = shared_from_this(), run, i, answer] {
      self->HandleQuery(run->context, run->contexts[i], run->limit, run->request.Queries[i],
                        answer);
    });
  }

  // Query `i` has its answer: its place is free, and the last answer completes the request.
  void Finish(const std::shared_ptr<RequestRun>& run, size_t i, bool placed, DataResponse answer) {
    run->answers[i] = std::move(answer);
    if (placed) places_.Leave(run->share);
    if (run->left.fetch_sub(1) == 1) Complete(run);
  }

  void Complete(const std::shared_ptr<RequestRun>& run) {
    plugin::QueryDataResponse out;
    for (size_t i = 0; i < run->request.Queries.size(); ++i) {
      out.Responses[run->request.Queries[i].RefID] = std::move(run->answers[i]);
    }
    std::string failures;
    for (const auto& query : run->request.Queries) {
      const auto& response = out.Responses[query.RefID];
      if (response.Error.empty()) continue;
      if (!failures.empty()) failures += '\n';
      failures += response.Error;
    }
    QueryDataDone done = std::move(run->done);
    if (!failures.empty()) {
      logger_->With(hostlog::ContextArgs(run->context))->Error(failures);
      if (settings_.Errors) return done(Fail(failures));
    }
    done(std::move(out));
  }

  void HandleQuery(const Context& context, const Context& query_context, const TimeLimit& limit,
                   const plugin::DataQuery& data_query, const std::shared_ptr<AnswerOnce>& answer) {
    auto query = GetQuery(data_query);
    if (!query) {
      return answer->Give(
          Failure(fmt::format("{}: {}", kErrorUnmarshalQuery, query.error().message()),
                  ErrorSource::Plugin));
    }

    Interpolated sql = Interpolate(*query, macros_);
    if (sql.error) {
      const bool users_fault =
          sql.error->As<BadArgumentCount>() != nullptr || sql.error->As<MacroSyntax>() != nullptr;
      return answer->Give(Failure(fmt::format("{}: {}", kErrorApplyMacros, sql.error->message()),
                                  users_fault ? ErrorSource::Downstream : ErrorSource::Plugin,
                                  {QueryTextFrame(query->RefID, sql.text)}));
    }

    if (HasConnectionArgs(*query)) {
      return answer->Give(Failure(kErrorConnectionArgs, ErrorSource::Plugin,
                                  {QueryTextFrame(query->RefID, sql.text)}));
    }

    if (query->AsyncFlow && async_db_) {
      return answer->Give(HandleAsync(context, query_context, limit, *query, sql.text));
    }

    // A failure from here on shows the SQL as sent in the query inspector: what the macros and
    // variables made of it is what the user needs to see then.
    auto answer_rows = [self = shared_from_this(), context, query_context, limit,
                        query = std::make_shared<const Query>(std::move(*query)), sql = sql.text,
                        answer](Result<sql::Rows> rows, const std::string& reused_from) {
      if (!rows) {
        if (auto failure = limit.Stopped(context, query_context, rows.error().message(),
                                         SqlFrames(*query, sql))) {
          return answer->Give(std::move(*failure));
        }
        return answer->Give(Failure(fmt::format("{}: {}", kErrorQuerying, rows.error().message()),
                                    ErrorSource::Downstream, SqlFrames(*query, sql)));
      }
      DataResponse response = self->Answer(context, query_context, limit, *query, sql, *rows);
      if (!reused_from.empty()) NoteReuse(response, reused_from);
      answer->Give(std::move(response));
    };
    if (!async_db_) return answer_rows(db_->QueryContext(query_context, sql.text), "");
    RunJob(query_context, sql.text, answer, std::move(answer_rows));
  }

  // A job run to its end, asked about on the driver's schedule: each pause is a timer, each
  // status call a step on the pool. A context that ends wakes the wait, and the next status
  // call then fails with its cause.
  void WaitForJob(const Context& context, const std::string& sql, JobFlights::Started started,
                  JobFlights::Done done) {
    auto job = async_db_->StartQuery(context, sql);
    if (!job) return done(Fail(job.error()));
    started(*job);
    Poll(context, *job, 0, std::move(done));
  }

  void Poll(const Context& context, const std::string& job, int polls, JobFlights::Done done) {
    plugin::Wake::Arm(
        timers_, context, async_db_->PauseBeforePoll(polls),
        [self = shared_from_this(), context, job, polls, done = std::move(done)]() mutable {
          self->pool_.Post([self, context, job, polls, done = std::move(done)]() mutable {
            Result<JobStatus> status = [&]() -> Result<JobStatus> {
              try {
                return self->async_db_->QueryStatus(context, job);
              } catch (const std::exception& e) {
                return Fail(fmt::format("internal error: {}", e.what()));
              } catch (...) {
                return Fail("internal error: unknown exception");
              }
            }();
            if (status && status->Status == JobStatus::State::Running) {
              return self->Poll(context, job, polls + 1, std::move(done));
            }
            if (status) status->JobId = job;
            done(std::move(status));
          });
        });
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

  using RowsThen = std::function<void(Result<sql::Rows>, const std::string& reused_from)>;

  // A query that waits: the rows of a finished job of the same SQL while reuse allows (with its
  // job's id), else of the job in flight for that SQL, else of a new job.
  void RunJob(const Context& query_context, const std::string& sql,
              const std::shared_ptr<AnswerOnce>& answer, RowsThen then) {
    if (auto reused = Reuse(query_context, sql)) {
      return then(std::move(reused->first), reused->second);
    }
    auto self = shared_from_this();
    flights_.Run(
        query_context, sql,
        [self, sql](const Context& context, JobFlights::Started started, JobFlights::Done done) {
          self->WaitForJob(context, sql, std::move(started), std::move(done));
        },
        [self, query_context, sql, answer, then = std::move(then)](Result<JobStatus> status) {
          // Told on the thread that ended the job or the wait: the result is read on the pool.
          self->Post(answer, [self, query_context, sql, then, status = std::move(status)] {
            if (!status) return then(Fail(status.error()), "");
            if (status->Status == JobStatus::State::Failed) return then(Fail(status->Message), "");
            self->finished_.Put(sql, *status);
            then(self->async_db_->GetRows(query_context, *status), "");
          });
        });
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
  plugin::Timers& timers_;
  plugin::WorkPool& pool_;
  plugin::QueryPlaces& places_;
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
      options_));
}

}  // namespace quelt::platform::sqlds
