// Queries of a driver with jobs: started, asked about on the driver's schedule, read once
// finished, and reused while allowed; over the canned tables, with the clock and the pauses
// injected.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sqlds/datasource.h"
#include "testing/fake_sql_driver/fake_driver.h"

namespace quelt::platform::sqlds {
namespace {

using namespace std::chrono;
using ::quelt::testing::FakeAdapter;
using ::quelt::testing::FakeDriver;
using ::quelt::testing::SampleTables;

// The static makes the registration happen once per process, however many fixtures ask for it, and
// all of them share this one driver and its tables.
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

  // Ids count up from "job-1", which the expected texts below rely on. An ended context fails
  // before `starts` is raised, so `starts` counts only jobs that really began.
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
    // The count includes this call: with `polls_` 4, calls one to three answer Running and the
    // fourth finishes or fails. With 1, the first call already ends the job.
    if (++job.second < polls_) return JobStatus{.Status = JobStatus::State::Running};
    if (job.first.find("from error") != std::string::npos) {
      return JobStatus{.Status = JobStatus::State::Failed, .Message = "job failed: boom"};
    }
    // The detail carries the SQL to GetRows, which must cast it back to exactly std::string.
    return JobStatus{.Status = JobStatus::State::Finished, .Detail = job.first};
  }
  // The statement first touches the canned tables here, not when the job starts. `reads` therefore
  // counts results fetched, apart from jobs run.
  Result<sql::Rows> GetRows(const Context& context, const JobStatus& finished) override {
    ++reads;
    auto conn = TheFakeDriver()->Open("x");
    auto rows = (*conn)->QueryContext(context, std::any_cast<std::string>(finished.Detail), {});
    if (!rows) return Fail(rows.error());
    return sql::Rows::Of(std::move(*rows));
  }
  // `polls` is the number of status calls already made: 0 and 1 give one second, 2 and up give
  // three. A job of four calls thus waits 1s, 1s, 3s, 3s.
  milliseconds PauseBeforePoll(int polls) const override { return polls < 2 ? 1s : 3s; }

  std::atomic<int> starts{0};
  std::atomic<int> reads{0};

 private:
  const int polls_;
  std::mutex mutex_;
  // Job id to its SQL text and the status calls made so far.
  std::map<std::string, std::pair<std::string, int>> jobs_;
};

// Hands out the same FakeJobs for each instance, so a test can read the counters of the jobs its
// queries started.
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

// Timers fired by the test, one at a time, in the order they were set: no test waits for a
// real pause.
class HandTimers : public plugin::Timers {
 public:
  Id After(std::chrono::nanoseconds delay, std::function<void()> fire) override {
    std::lock_guard lock(mutex_);
    // Ids only grow, so the map's first entry is the timer set earliest, whatever its delay.
    set_.emplace(next_, std::pair{duration_cast<milliseconds>(delay), std::move(fire)});
    changed_.notify_all();
    return next_++;
  }
  void Cancel(Id id) override {
    std::lock_guard lock(mutex_);
    set_.erase(id);
  }
  // Waits for a timer or for `done`; fires the oldest timer, telling `fired` its delay first.
  // False once `done` holds with no timer set.
  bool FireNext(const std::function<bool()>& done, const std::function<void(milliseconds)>& fired) {
    std::unique_lock lock(mutex_);
    // A timer that is set counts before `done`: even when both hold, the timer is fired, and only
    // an empty map ends the caller's loop.
    changed_.wait(lock, [&] { return !set_.empty() || done(); });
    if (set_.empty()) return false;
    auto [delay, fire] = std::move(set_.begin()->second);
    set_.erase(set_.begin());
    // Released before the calls, because a fired callback may set its next timer through After,
    // which takes this mutex.
    lock.unlock();
    fired(delay);
    fire();
    return true;
  }
  void Poke() { changed_.notify_all(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Id, std::pair<milliseconds, std::function<void()>>> set_;
  Id next_ = 1;
};

// One data source over fake jobs, with its clock, timers and threads in the test's hands. The
// order of the members matters: `instance` is declared last and so destroyed first, before the
// timers, pool, places and table that it was given by pointer.
struct Fixture {
  std::shared_ptr<FakeJobs> jobs;
  // Moves only when a test adds to it. It drives the data source's clock and the async table, but
  // not the deadlines of contexts.
  steady_clock::time_point now{};
  std::vector<milliseconds> pauses;
  // Called before each pause's timer fires, with its delay.
  std::function<void(milliseconds)> on_pause;
  HandTimers timers;
  plugin::WorkPool pool{4};
  plugin::QueryPlaces places{plugin::QueryPlaces::kQueryLimit, plugin::QueryPlaces::kRequestShare,
                             timers};
  AsyncQueries async_table{100, hours(24), [this] { return now; }};
  std::shared_ptr<plugin::Instance> instance;

  explicit Fixture(DriverSettings settings = {}, int polls = 4)
      : jobs(std::make_shared<FakeJobs>(polls)) {
    // Called for its side effect: the driver must be registered under its name before the data
    // source is created.
    TheFakeDriver();
    SQLDatasource framework(std::make_shared<JobsAdapter>(std::move(settings), jobs),
                            {.Clock = [this] { return now; },
                             .AsyncTable = &async_table,
                             .Timers = &timers,
                             .Pool = &pool,
                             .Places = &places});
    instance = *framework.NewDatasource(Context::Background(), {.JSONData = R"j({"dsn":"x"})j"});
  }

  // Sends one query and plays its timers on the calling thread until the answer is in, so it
  // returns with no timer left set. `extra` is pasted in after the SQL as more JSON members and
  // must begin with a comma.
  plugin::DataResponse Run(const std::string& sql, const Context& context = Context::Background(),
                           const std::string& extra = "") {
    plugin::QueryDataRequest request;
    // The SQL goes into the JSON text unescaped, so it must hold no double quotes or backslashes.
    request.Queries.push_back(
        {.RefID = "A", .JSON = R"j({"format": 1, "rawSql": ")j" + sql + "\"" + extra + "}"});
    std::mutex mutex;
    std::optional<plugin::QueryDataResponse> answer;
    instance->QueryDataAsync(context, request, [&](Result<plugin::QueryDataResponse> out) {
      std::lock_guard lock(mutex);
      answer = std::move(*out);
      timers.Poke();
    });
    // Locked because the answer may be written by a thread of the pool while this one asks.
    const auto answered = [&] {
      std::lock_guard lock(mutex);
      return answer.has_value();
    };
    while (timers.FireNext(answered, [&](milliseconds pause) {
      // Recorded before `on_pause` runs, so that a hook looking at `pauses` finds the current
      // pause already counted.
      pauses.push_back(pause);
      if (on_pause) on_pause(pause);
    })) {
    }
    return answer->Responses["A"];
  }
};

TEST(JobFlowTest, AWaitingQueryPollsOnTheDriversScheduleAndReadsTheFinishedJob) {
  Fixture fixture;
  const auto answer = fixture.Run("select * from people");
  ASSERT_EQ(answer.Error, "");
  EXPECT_EQ(answer.Frames.at(0).Fields.at(0).Len(), 2u);
  // The default of four status calls gives four pauses: there is one before the first call too,
  // and none after the last.
  EXPECT_EQ(fixture.pauses, (std::vector<milliseconds>{1s, 1s, 3s, 3s}));
  EXPECT_EQ(fixture.jobs->starts, 1);

  // A failed job's answer still carries a frame, which tells the statement that was run.
  const auto failed = fixture.Run("select * from error");
  EXPECT_EQ(failed.Error, "error querying the database: job failed: boom");
  EXPECT_EQ(failed.Frames.at(0).Meta->ExecutedQueryString, "select * from error");
}

// Many queries wait at once on two threads: their pauses are timers, and each status call a short
// step, so every query follows the schedule and answers.
TEST(JobFlowTest, ManyWaitingQueriesShareTwoThreads) {
  constexpr int kQueries = 200;
  Fixture fixture({}, 3);
  plugin::WorkPool two(2);
  SQLDatasource framework(std::make_shared<JobsAdapter>(DriverSettings{}, fixture.jobs),
                          {.Timers = &fixture.timers, .Pool = &two, .Places = &fixture.places});
  // All the requests go to this one instance, which uses the pool of two threads in place of the
  // fixture's four.
  auto instance = *framework.NewDatasource(Context::Background(), {.JSONData = R"j({"dsn":"x"})j"});
  // A request each, as panels refreshing together, each of its own SQL so that none shares a job.
  std::atomic<int> answered = 0;
  std::atomic<int> good = 0;
  std::map<milliseconds, int> pauses;
  for (int i = 0; i < kQueries; ++i) {
    plugin::QueryDataRequest one;
    one.Queries.push_back({.RefID = "A",
                           .JSON = R"j({"format": 1, "rawSql": "select * from people where )j"
                                   R"j(name = ')j" +
                                   std::to_string(i) + "'\"}"});
    instance->QueryDataAsync(Context::Background(), one,
                             [&](Result<plugin::QueryDataResponse> out) {
                               // Raised before `answered`, so that `good` is complete once the
                               // loop below sees the last answer.
                               if (out && out->Responses["A"].Error.empty()) ++good;
                               ++answered;
                               fixture.timers.Poke();
                             });
  }
  while (fixture.timers.FireNext([&] { return answered == kQueries; },
                                 [&](milliseconds pause) { ++pauses[pause]; })) {
    EXPECT_LE(two.Threads(), 2u);
  }
  EXPECT_EQ(good, kQueries);
  EXPECT_EQ(fixture.jobs->starts, kQueries);
  // Three status calls per query mean pauses of 1s, 1s and 3s: over 200 queries, 400 short ones
  // and 200 long ones.
  EXPECT_EQ(pauses, (std::map<milliseconds, int>{{1s, 2 * kQueries}, {3s, kQueries}}));
}

TEST(JobFlowTest, ACancelOrTheTimeLimitWhileWaitingEndsTheQueryWithNoFurtherStatusCall) {
  Fixture cancelled;
  const Context request = Context::Background().WithCancel();
  cancelled.on_pause = [&](milliseconds) {
    // Cancels during the second pause, before its timer fires. The job would need four calls, so
    // the pause count staying at two shows that the query did not go on waiting.
    if (cancelled.pauses.size() == 2) request.Cancel();
  };
  EXPECT_EQ(cancelled.Run("select * from people", request).Error,
            "context canceled: status of job-1: context canceled");
  EXPECT_EQ(cancelled.pauses.size(), 2u);

  // A time limit that passes during the first pause (the real clock, as contexts count on it):
  // the pause's timer is set for the deadline, not for the schedule's second, and fires then.
  Fixture limited({.Timeout = 100ms});
  // Sleeping a little longer than the pause makes sure the real deadline has passed when the timer
  // fires.
  limited.on_pause = [](milliseconds pause) { std::this_thread::sleep_for(pause + 1ms); };
  EXPECT_EQ(limited.Run("select * from people").Error, "query timed out after 100ms");
  ASSERT_EQ(limited.pauses.size(), 1u);
  // At most, not exactly, the limit: part of the 100ms may be spent before the pause begins.
  EXPECT_LE(limited.pauses[0], 100ms);
}

TEST(JobFlowTest, AFinishedResultServesTheSameSqlUntilTheReuseTimeHasPassed) {
  // One status call finishes each job, so the counters below depend on reuse alone.
  Fixture fixture({.ResultReuse = 10min}, 1);
  EXPECT_FALSE(fixture.Run("select * from people").Frames.at(0).Meta->Notices.size());
  const auto reused = fixture.Run("select * from people");
  EXPECT_EQ(fixture.jobs->starts, 1);
  EXPECT_EQ(reused.Frames.at(0).Meta->Notices,
            (std::vector<frames::Notice>{
                {frames::NoticeSeverity::Info, "result reused from job job-1"}}));
  // Reuse saves the job but not the reading: both answers fetched their rows, from a single start.
  EXPECT_EQ(fixture.jobs->reads, 2);

  // Exactly at ten minutes the result no longer serves, so the same SQL starts a second job.
  fixture.now += 10min;
  EXPECT_TRUE(fixture.Run("select * from people").Frames.at(0).Meta->Notices.empty());
  EXPECT_EQ(fixture.jobs->starts, 2);
  // A failed job is not kept.
  fixture.Run("select * from error");
  fixture.Run("select * from error");
  // Two starts from before plus one for each failing query.
  EXPECT_EQ(fixture.jobs->starts, 4);
}

TEST(JobFlowTest, AnAsyncQueryEndsWithTheTimeLimitOnceItsJobHasRunThatLong) {
  // A hundred status calls keep the job running throughout, so only the time limit can end it.
  Fixture fixture({.Timeout = 1min}, 100);
  const std::string async = R"j(, "meta": {"queryFlow": "async"})j";
  const auto started = fixture.Run("select * from people", Context::Background(), async);
  ASSERT_EQ(started.Error, "");
  const std::string id = started.Frames.at(0).Meta->Custom["queryID"];
  // The first answer names the query; sending that id back asks about the same job instead of
  // starting another.
  const std::string follow = async + R"j(, "queryID": ")j" + id + "\"";
  // The job's age is now 59.999 seconds, the last moment at which it still counts as running. One
  // more millisecond makes it the full minute, which is over the limit.
  fixture.now += 1min - 1ms;
  EXPECT_EQ(fixture.Run("select * from people", Context::Background(), follow)
                .Frames.at(0)
                .Meta->Custom["status"],
            "running");
  fixture.now += 1ms;
  EXPECT_EQ(fixture.Run("select * from people", Context::Background(), follow).Error,
            "query timed out after 1m0s");
  // The timeout was reported once and the query then forgotten, so asking again finds no such id.
  EXPECT_EQ(fixture.Run("select * from people", Context::Background(), follow).Error,
            "unknown query id");
  // No timer was set at all: in this flow each request answers at once and the waiting is left to
  // the caller.
  EXPECT_TRUE(fixture.pauses.empty());
}

}  // namespace
}  // namespace quelt::platform::sqlds
