// Queries of a driver with jobs: started, asked about on the driver's schedule, read once
// finished, and reused while allowed; over the canned tables, with the clock and the pauses
// injected.
#include <atomic>

#include <gtest/gtest.h>

#include "platform/sqlds/datasource.h"
#include "testing/fake_sql_driver/fake_driver.h"

namespace quelt::platform::sqlds {
namespace {

using namespace std::chrono;
using ::quelt::testing::FakeAdapter;
using ::quelt::testing::FakeDriver;
using ::quelt::testing::SampleTables;

std::shared_ptr<FakeDriver> TheFakeDriver() {
  static const auto driver = [] {
    auto d = std::make_shared<FakeDriver>(SampleTables());
    (void)sql::Register("job-flow-test", d);
    return d;
  }();
  return driver;
}

// Jobs over the canned tables: each runs for `polls` status calls, then finishes with the rows
// of its statement, or fails for the table "error".
class FakeJobs : public AsyncDB {
 public:
  explicit FakeJobs(int polls) : polls_(polls) {}

  Result<std::string> StartQuery(const Context& context, const std::string& sql) override {
    if (auto ended = context.Err()) return Fail("submit: " + *ended);
    std::lock_guard lock(mutex_);
    const std::string id = "job-" + std::to_string(++starts);
    jobs_[id] = {sql, 0};
    return id;
  }
  Result<JobStatus> QueryStatus(const Context& context, const std::string& job_id) override {
    if (auto ended = context.Err()) return Fail("status of " + job_id + ": " + *ended);
    std::lock_guard lock(mutex_);
    auto& job = jobs_.at(job_id);
    if (++job.second < polls_) return JobStatus{.Status = JobStatus::State::Running};
    if (job.first.find("from error") != std::string::npos) {
      return JobStatus{.Status = JobStatus::State::Failed, .Message = "job failed: boom"};
    }
    return JobStatus{.Status = JobStatus::State::Finished, .Detail = job.first};
  }
  Result<sql::Rows> GetRows(const Context& context, const JobStatus& finished) override {
    ++reads;
    auto conn = TheFakeDriver()->Open("x");
    auto rows = (*conn)->QueryContext(context, std::any_cast<std::string>(finished.Detail), {});
    if (!rows) return Fail(rows.error());
    return sql::Rows::Of(std::move(*rows));
  }
  milliseconds PauseBeforePoll(int polls) const override { return polls < 2 ? 1s : 3s; }

  std::atomic<int> starts{0};
  std::atomic<int> reads{0};

 private:
  const int polls_;
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, int>> jobs_;
};

class JobsAdapter : public FakeAdapter {
 public:
  JobsAdapter(DriverSettings settings, std::shared_ptr<FakeJobs> jobs)
      : FakeAdapter("job-flow-test", std::move(settings)), jobs_(std::move(jobs)) {}
  std::shared_ptr<AsyncDB> NewAsyncDB(const plugin::DataSourceInstanceSettings&) const override {
    return jobs_;
  }

 private:
  std::shared_ptr<FakeJobs> jobs_;
};

struct Fixture {
  std::shared_ptr<FakeJobs> jobs;
  steady_clock::time_point now{};
  std::vector<milliseconds> pauses;
  std::function<bool(const Context&, milliseconds)> on_pause;
  std::shared_ptr<plugin::Instance> instance;

  AsyncQueries async_table{100, hours(24), [this] { return now; }};

  explicit Fixture(DriverSettings settings = {}, int polls = 4)
      : jobs(std::make_shared<FakeJobs>(polls)) {
    TheFakeDriver();
    SQLDatasource framework(std::make_shared<JobsAdapter>(std::move(settings), jobs),
                            {.Clock = [this] { return now; },
                             .AsyncTable = &async_table,
                             .Sleep =
                                 [this](const Context& context, milliseconds pause) {
                                   pauses.push_back(pause);
                                   return on_pause ? on_pause(context, pause) : !context.Err();
                                 }});
    instance = *framework.NewDatasource(Context::Background(), {.JSONData = R"j({"dsn":"x"})j"});
  }

  plugin::DataResponse Run(const std::string& sql, const Context& context = Context::Background(),
                           const std::string& extra = "") {
    plugin::QueryDataRequest request;
    request.Queries.push_back(
        {.RefID = "A", .JSON = R"j({"format": 1, "rawSql": ")j" + sql + "\"" + extra + "}"});
    return instance->QueryData(context, request)->Responses["A"];
  }
};

TEST(JobFlowTest, AWaitingQueryPollsOnTheDriversScheduleAndReadsTheFinishedJob) {
  Fixture fixture;
  const auto answer = fixture.Run("select * from people");
  ASSERT_EQ(answer.Error, "");
  EXPECT_EQ(answer.Frames.at(0).Fields.at(0).Len(), 2u);
  EXPECT_EQ(fixture.pauses, (std::vector<milliseconds>{1s, 1s, 3s, 3s}));
  EXPECT_EQ(fixture.jobs->starts, 1);

  const auto failed = fixture.Run("select * from error");
  EXPECT_EQ(failed.Error, "error querying the database: job failed: boom");
  EXPECT_EQ(failed.Frames.at(0).Meta->ExecutedQueryString, "select * from error");
}

TEST(JobFlowTest, ACancelOrTheTimeLimitWhileWaitingEndsTheQueryWithNoFurtherStatusCall) {
  Fixture cancelled;
  const Context request = Context::Background().WithCancel();
  cancelled.on_pause = [&](const Context&, milliseconds) {
    if (cancelled.pauses.size() == 2) request.Cancel();
    return !request.Err();
  };
  EXPECT_EQ(cancelled.Run("select * from people", request).Error,
            "context canceled: status of job-1: context canceled");
  EXPECT_EQ(cancelled.pauses.size(), 2u);

  // A time limit that has passed by the first pause (the real clock: a millisecond).
  Fixture limited({.Timeout = 1ms});
  limited.on_pause = [](const Context& context, milliseconds) { return context.Sleep(1h); };
  EXPECT_EQ(limited.Run("select * from people").Error, "query timed out after 1ms");
  EXPECT_EQ(limited.pauses.size(), 1u);
}

TEST(JobFlowTest, AFinishedResultServesTheSameSqlUntilTheReuseTimeHasPassed) {
  Fixture fixture({.ResultReuse = 10min}, 1);
  EXPECT_FALSE(fixture.Run("select * from people").Frames.at(0).Meta->Notices.size());
  const auto reused = fixture.Run("select * from people");
  EXPECT_EQ(fixture.jobs->starts, 1);
  EXPECT_EQ(reused.Frames.at(0).Meta->Notices,
            (std::vector<frames::Notice>{
                {frames::NoticeSeverity::Info, "result reused from job job-1"}}));
  EXPECT_EQ(fixture.jobs->reads, 2);

  fixture.now += 10min;
  EXPECT_TRUE(fixture.Run("select * from people").Frames.at(0).Meta->Notices.empty());
  EXPECT_EQ(fixture.jobs->starts, 2);
  // A failed job is not kept.
  fixture.Run("select * from error");
  fixture.Run("select * from error");
  EXPECT_EQ(fixture.jobs->starts, 4);
}

TEST(JobFlowTest, AnAsyncQueryEndsWithTheTimeLimitOnceItsJobHasRunThatLong) {
  Fixture fixture({.Timeout = 1min}, 100);
  const std::string async = R"j(, "meta": {"queryFlow": "async"})j";
  const auto started = fixture.Run("select * from people", Context::Background(), async);
  ASSERT_EQ(started.Error, "");
  const std::string id = started.Frames.at(0).Meta->Custom["queryID"];
  const std::string follow = async + R"j(, "queryID": ")j" + id + "\"";
  fixture.now += 1min - 1ms;
  EXPECT_EQ(fixture.Run("select * from people", Context::Background(), follow)
                .Frames.at(0)
                .Meta->Custom["status"],
            "running");
  fixture.now += 1ms;
  EXPECT_EQ(fixture.Run("select * from people", Context::Background(), follow).Error,
            "query timed out after 1m0s");
  EXPECT_EQ(fixture.Run("select * from people", Context::Background(), follow).Error,
            "unknown query id");
  EXPECT_TRUE(fixture.pauses.empty());
}

}  // namespace
}  // namespace quelt::platform::sqlds
