#include "platform/sqlds/datasource.h"

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/duration_text.h"
#include "platform/hostlog/context_args.h"
#include "platform/plugin/task_pool.h"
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
              SchemaCache::Now now)
      : driver_(driver),
        instance_(instance),
        db_(db),
        settings_(std::move(settings)),
        macros_(MergeMacros(DefaultMacros(), driver->Macros())),
        converters_(driver->InstanceConverters(instance)),
        logger_(std::move(logger)),
        schema_(std::move(driver), instance, std::move(db), settings_.Timeout, std::move(now)) {}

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

    // A failure from here on shows the SQL as sent in the query inspector: what the macros and
    // variables made of it is what the user needs to see then.
    const auto sent = [&] { return frames::Frames{QueryTextFrame(query->RefID, sql.text)}; };
    const auto stopped = [&](const std::string& driver_text) {
      return limit.Stopped(context, query_context, driver_text, sent());
    };

    auto rows = db_->QueryContext(query_context, sql.text);
    if (!rows) {
      if (auto failure = stopped(rows.error().message())) return *failure;
      return Failure(fmt::format("{}: {}", kErrorQuerying, rows.error().message()),
                     ErrorSource::Downstream, sent());
    }
    auto frame = FrameFromRows(*rows, converters_, settings_.RowLimit);
    (void)rows->Close();
    if (!frame) {
      if (auto failure = stopped(frame.error().message())) return *failure;
      return Failure(fmt::format("{}: {}", frame.error().message(), kErrorProcessResults),
                     ErrorSource::Plugin, sent());
    }

    frame->Name = query->RefID;
    frame->RefID = query->RefID;
    // The frame may already carry notices from reading the rows.
    if (!frame->Meta) frame->Meta.emplace();
    frame->Meta->ExecutedQueryString = sql.text;
    frame->Meta->PreferredVisualization = Visualization(query->Format);
    DataResponse response;
    if (IsTimeSeries(query->Format)) {
      auto row_count = frame->RowLen();
      if (row_count && *row_count == 0) {
        response.Frames.push_back(QueryTextFrame(query->RefID, sql.text));
        return response;
      }
      if (IsLongTimeSeries(*frame)) {
        auto wide =
            LongToWide(*frame, query->FillMissing ? query->FillMissing : settings_.FillMode);
        if (!wide) return Failure(wide.error().message(), ErrorSource::Plugin, sent());
        frame = std::move(*wide);
      }
    }
    response.Frames.push_back(std::move(*frame));
    return response;
  }

  const std::shared_ptr<const Driver> driver_;
  const plugin::DataSourceInstanceSettings instance_;
  const std::shared_ptr<sql::DB> db_;
  const DriverSettings settings_;
  const sqlds::Macros macros_;
  const std::vector<Converter> converters_;
  const std::shared_ptr<hostlog::Logger> logger_;
  SchemaRoutes schema_;
};

}  // namespace

SQLDatasource::SQLDatasource(std::shared_ptr<const Driver> driver, Options options)
    : driver_(std::move(driver)), options_(std::move(options)) {}

Result<std::shared_ptr<plugin::Instance>> SQLDatasource::NewDatasource(
    const Context& context, const plugin::DataSourceInstanceSettings& settings) const {
  auto db = driver_->Connect(context, settings, "");
  if (!db) return Fail(db.error());
  auto logger = options_.Logger ? options_.Logger : hostlog::Logger::New({});
  return std::shared_ptr<plugin::Instance>(
      std::make_shared<SqlInstance>(driver_, settings, std::move(*db),
                                    driver_->Settings(context, settings), std::move(logger),
                                    options_.SchemaClock));
}

}  // namespace quelt::platform::sqlds
