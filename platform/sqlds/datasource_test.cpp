/*
 * Drives the framework end to end against a fake driver with canned tables, checking the
 * responses, frames, log lines and driver counters that come out. The query and resource tests go
 * through Fixture, which creates an instance whose log output is kept in memory; the health and
 * creation tests build the framework themselves. One fake driver serves the whole program and its
 * counters run on from test to test, so a test notes a counter first and compares the difference.
 * It must be registered before an instance that names it is created.
 */
#include "platform/sqlds/datasource.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_sql_driver/fake_driver.h"

namespace quelt::platform::sqlds {
namespace {

using namespace std::chrono;
using plugin::ErrorSource;
using ::quelt::testing::FakeAdapter;
using ::quelt::testing::FakeDriver;
using ::quelt::testing::SampleTables;

// Keeps the log lines in memory so that a test can count and parse them. Writing takes the mutex
// because queries run their steps on pool threads; the tests read the lines without it, and only
// after QueryData has returned.
class CaptureSink : public hostlog::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// The framework over the canned tables, registered once for this test program.
std::shared_ptr<FakeDriver> TheFakeDriver() {
  // A function-local static is initialised once, so the name is registered a single time however
  // many fixtures ask for the driver, and all of them share its counters.
  static const auto driver = [] {
    auto d = std::make_shared<FakeDriver>(SampleTables());
    (void)sql::Register("sqlds-test", d);
    return d;
  }();
  return driver;
}

// One data source instance over the fake driver, with a sink of its own, so the lines a test finds
// there come from its own queries. The default settings fill gaps in a wide time series with
// nulls; a test that passes its own settings replaces them whole, fill mode included.
struct Fixture {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<plugin::Instance> instance;

  explicit Fixture(DriverSettings settings = {.FillMode = frames::FillMissing{}}) {
    // Called for its side effect: creating an instance looks the driver up by name and fails when
    // nothing is registered under it.
    TheFakeDriver();
    SQLDatasource framework(std::make_shared<FakeAdapter>("sqlds-test", settings),
                            {.Logger = hostlog::Logger::New({.output = sink})});
    auto made = framework.NewDatasource(Context::Background(), {.JSONData = R"j({"dsn":"x"})j"});
    EXPECT_TRUE(made) << made.error().message();
    instance = *made;
  }

  // Sends the queries as one request, each under its ref id and all with the same range, 01:00 to
  // 02:30 on one day. A failed query does not fail the call: its error is in its own entry of
  // Responses, so the call itself is expected to succeed.
  plugin::QueryDataResponse Run(std::vector<std::pair<std::string, std::string>> queries,
                                const Context& context = Context::Background()) {
    plugin::QueryDataRequest request;
    for (auto& [ref, json] : queries) {
      request.Queries.push_back(
          {.RefID = ref,
           .TimeRange = {sys_days(2024y / 3 / 9) + 1h, sys_days(2024y / 3 / 9) + 2h + 30min},
           .JSON = json});
    }
    auto response = instance->QueryData(context, request);
    EXPECT_TRUE(response);
    return *response;
  }

  // The query's ref id is "A", which is why the tests expect frames named "A".
  plugin::DataResponse RunOne(const std::string& json) { return Run({{"A", json}}).Responses["A"]; }
};

// Walks the flow in order: reading the model, macros, connection arguments, running the SQL,
// building the frame. Failures to read the model carry no frame, since there is no SQL to show
// yet; the later ones carry one frame with the SQL as it stood when the step failed.
TEST(QueryFlowTest, FailuresCarryTheirMessageSourceAndFrames) {
  // connectionArgs nested as deep as the query may go (the query's object is the first level),
  // and far deeper.
  const auto nested = [](int depth) {
    // Doubled braces are fmt's escape for a literal brace; the last two placeholders take the
    // opening and closing brackets. The query's object counts as level one, so nested(63) reaches
    // exactly 64 levels and gets as far as the connection arguments check, while nested(64)
    // reaches 65 and is refused while being read.
    return fmt::format(R"j({{"rawSql": "select * from people", "connectionArgs": {}{}}})j",
                       std::string(depth, '['), std::string(depth, ']'));
  };
  const struct {
    std::string json;
    const char* error;
    ErrorSource source;
    bool query_text_frame;  // one frame without fields holding the SQL as far as expanded
    // Expected SQL of the text frame, empty where there is none. Macros expand one after another
    // and a failure keeps what is done: $__echo(a) has already become a when $__timeFilter fails
    // on its two arguments, so that call stays in the text.
    const char* executed;
  } cases[] = {
      {"{not json",
       "error unmarshaling query JSON the Query Model: invalid JSON at line 1, column 3",
       ErrorSource::Plugin, false, ""},
      {R"j({"rawSql": 5})j",
       "error unmarshaling query JSON the Query Model: json: cannot read number into query model "
       "field \"rawSql\" of type string",
       ErrorSource::Plugin, false, ""},
      {R"j({"rawSql": "x", "format": -1})j",
       "error unmarshaling query JSON the Query Model: json: cannot read number into query model "
       "field \"format\" of type unsigned integer",
       ErrorSource::Plugin, false, ""},
      {R"j({"rawSql": "select $__echo(a) where $__timeFilter(ts, x)"})j",
       "Could not apply macros: unexpected number of arguments: expected 1 argument, received 2",
       ErrorSource::Downstream, true, "select a where $__timeFilter(ts, x)"},
      {R"j({"rawSql": "select $__timeFrom(ts"})j",
       "Could not apply macros: missing closing parenthesis after \"$__timeFrom(\"",
       ErrorSource::Downstream, true, "select $__timeFrom(ts"},
      {R"j({"rawSql": "select * from people", "connectionArgs": {"db": "other"}})j",
       "received connection arguments but the feature is not enabled", ErrorSource::Plugin, true,
       "select * from people"},
      {nested(63), "received connection arguments but the feature is not enabled",
       ErrorSource::Plugin, true, "select * from people"},
      {nested(64),
       "error unmarshaling query JSON the Query Model: JSON nested deeper than 64 levels",
       ErrorSource::Plugin, false, ""},
      {nested(100000),
       "error unmarshaling query JSON the Query Model: JSON nested deeper than 64 levels",
       ErrorSource::Plugin, false, ""},
      {R"j({"rawSql": "select * from error"})j", "error querying the database: job failed: boom",
       ErrorSource::Downstream, true, "select * from error"},
      {R"j({"rawSql": "select * from dupes", "format": 1})j",
       "duplicate column names are not allowed, found identical name \"a\" at column indices 0 "
       "and 2: Could not process SQL results",
       ErrorSource::Plugin, true, "select * from dupes"},
  };
  for (const auto& c : cases) {
    Fixture fixture;
    const auto response = fixture.RunOne(c.json);
    EXPECT_EQ(response.Error, c.error) << c.json;
    EXPECT_EQ(response.ErrorSource, c.source) << c.json;
    if (!c.query_text_frame) {
      EXPECT_TRUE(response.Frames.empty()) << c.json;
      // Without a frame there is nothing further to check, and indexing Frames[0] below would be
      // out of range.
      continue;
    }
    ASSERT_EQ(response.Frames.size(), 1u) << c.json;
    EXPECT_EQ(response.Frames[0].Name, "A");
    EXPECT_TRUE(response.Frames[0].Fields.empty());
    ASSERT_TRUE(response.Frames[0].Meta);
    EXPECT_EQ(response.Frames[0].Meta->ExecutedQueryString, c.executed) << c.json;
  }
}

// An empty value of these kinds counts as no arguments at all, so clients may send the key without
// the feature being enabled. Only a value with content is refused, as in the failure cases above.
TEST(QueryFlowTest, EmptyConnectionArgsAreAccepted) {
  for (const char* args : {"null", "{}", "[]", "\"\""}) {
    Fixture fixture;
    const auto response = fixture.RunOne(fmt::format(
        R"j({{"rawSql": "select * from people", "format": 1, "connectionArgs": {}}})j", args));
    EXPECT_EQ(response.Error, "") << args;
  }
}

// A and C fail around a successful B: the line holds the two failures in query order and nothing
// for B.
TEST(QueryFlowTest, FailedQueriesAreJoinedIntoOneErrorLine) {
  Fixture fixture;
  auto response = fixture.Run({{"A", R"j({"rawSql": "select * from error"})j"},
                               {"B", R"j({"rawSql": "select * from people", "format": 1})j"},
                               {"C", R"j({"rawSql": "select * from nowhere"})j"}});
  EXPECT_EQ(response.Responses.size(), 3u);
  EXPECT_EQ(response.Responses["B"].Error, "");
  ASSERT_EQ(fixture.sink->lines.size(), 1u);
  // A log line is a JSON object, so the line feed between the messages is escaped in it and the
  // entry stays on one line; parsing restores it for the comparison.
  const auto line = nlohmann::json::parse(fixture.sink->lines[0]);
  EXPECT_EQ(line["@level"], "error");
  EXPECT_EQ(line["@message"],
            "error querying the database: job failed: boom\nerror querying the database: table "
            "not found");
}

TEST(QueryFlowTest, NoErrorLineWhenAllSucceed) {
  Fixture fixture;
  fixture.RunOne(R"j({"rawSql": "select * from people", "format": 1})j");
  EXPECT_TRUE(fixture.sink->lines.empty());
}

TEST(QueryFlowTest, TableFrameIsNamedAndCarriesTheExecutedSql) {
  Fixture fixture;
  const auto response =
      fixture.RunOne(R"j({"rawSql": "select * from people where $__echo(x, y)", "format": 1})j");
  ASSERT_EQ(response.Error, "");
  ASSERT_EQ(response.Frames.size(), 1u);
  const auto& frame = response.Frames[0];
  EXPECT_EQ(frame.Name, "A");
  // The text is the SQL after macro expansion, which is what the database received: $__echo(x, y)
  // became x|y.
  EXPECT_EQ(frame.Meta->ExecutedQueryString, "select * from people where x|y");
  EXPECT_EQ(frame.Meta->PreferredVisualization, "table");
  ASSERT_EQ(frame.Fields.size(), 4u);
  EXPECT_EQ(frame.Fields[0].Type(), frames::FieldType::String);
  EXPECT_EQ(frame.Fields[1].Type(), frames::FieldType::Int64);
  // A null leaves the column's type alone: the field is still Int64 and the cell is marked null
  // rather than holding 0.
  EXPECT_TRUE(frame.Fields[1].IsNull(1));
  EXPECT_EQ(frame.Fields[2].Type(), frames::FieldType::Bool);
  // DECIMAL(10,2) has no scan type here: the default converter shows the value's text.
  EXPECT_EQ(frame.Fields[3].Type(), frames::FieldType::String);
  // The text keeps the trailing zero that a conversion to a floating-point number would lose.
  EXPECT_EQ(std::get<std::string_view>(frame.Fields[3].At(0)), "12.30");
  EXPECT_TRUE(frame.Fields[3].IsNull(1));
}

TEST(QueryFlowTest, VisualisationFollowsTheFormat) {
  // 0 and 7 both give "graph": a number without a visualisation of its own falls back to that of
  // format 0 and is not an error.
  const std::pair<const char*, const char*> cases[] = {
      {"1", "table"}, {"2", "logs"}, {"3", "trace"}, {"0", "graph"}, {"7", "graph"}};
  for (const auto& [format, vis] : cases) {
    Fixture fixture;
    const auto response = fixture.RunOne(
        fmt::format(R"j({{"rawSql": "select * from wide", "format": {}}})j", format));
    ASSERT_EQ(response.Frames.size(), 1u);
    EXPECT_EQ(response.Frames[0].Meta->PreferredVisualization, vis) << format;
  }
}

// A query without a format is treated as a time series. With no rows it gives a bare frame that
// still has its name and SQL, while the table format keeps the three columns at zero rows.
TEST(QueryFlowTest, EmptyTimeSeriesIsOneFrameWithoutFieldsButAnEmptyTableKeepsItsColumns) {
  Fixture fixture;
  auto series = fixture.RunOne(R"j({"rawSql": "select * from empty"})j");
  EXPECT_EQ(series.Error, "");
  ASSERT_EQ(series.Frames.size(), 1u);
  EXPECT_TRUE(series.Frames[0].Fields.empty());
  EXPECT_EQ(series.Frames[0].Name, "A");
  EXPECT_EQ(series.Frames[0].Meta->ExecutedQueryString, "select * from empty");

  auto table = fixture.RunOne(R"j({"rawSql": "select * from empty", "format": 1})j");
  ASSERT_EQ(table.Frames.size(), 1u);
  EXPECT_EQ(table.Frames[0].Fields.size(), 3u);
  EXPECT_EQ(*table.Frames[0].RowLen(), 0u);
}

TEST(QueryFlowTest, LongTimeSeriesTurnsWideWithTheQueryOrDefaultFillMode) {
  // metrics: host b has no point at t0+60; its point at t0+120 is null.
  const struct {
    // Spliced in right after the rawSql value, hence the leading comma; empty leaves the choice to
    // the driver settings.
    const char* fill;
    DriverSettings settings;
    // Host b's values at t0, t0+60 and t0+120. Filling applies only to the missing point: mode 0
    // repeats the 2.5 before it, mode 2 puts in the given value, and the default leaves null. The
    // null at t0+120 is a real point of the data, so it stays null in every case.
    std::vector<std::optional<double>> b;
  } cases[] = {
      {"", {.FillMode = frames::FillMissing{}}, {2.5, std::nullopt, std::nullopt}},
      {R"j(, "fillMode": {"Mode": 0})j", {}, {2.5, 2.5, std::nullopt}},
      {R"j(, "fillMode": {"Mode": 2, "Value": 7})j", {}, {2.5, 7, std::nullopt}},
      {"",
       {.FillMode = frames::FillMissing{.Mode = frames::FillMode::Value, .Value = -1}},
       {2.5, -1, std::nullopt}},
  };
  for (const auto& c : cases) {
    Fixture fixture(c.settings);
    const auto response =
        fixture.RunOne(fmt::format(R"j({{"rawSql": "select * from metrics"{}}})j", c.fill));
    ASSERT_EQ(response.Error, "");
    ASSERT_EQ(response.Frames.size(), 1u);
    const auto& frame = response.Frames[0];
    // The time field, then one value field per host, with the host moved from a column into the
    // field's labels.
    ASSERT_EQ(frame.Fields.size(), 3u) << c.fill;
    EXPECT_EQ(frame.Fields[1].Labels, (frames::Labels{{"host", "a"}}));
    EXPECT_EQ(frame.Fields[2].Labels, (frames::Labels{{"host", "b"}}));
    std::vector<std::optional<double>> b;
    for (size_t r = 0; r < frame.Fields[2].Len(); ++r) {
      const auto v = frame.Fields[2].At(r);
      // A null cell holds another alternative of the variant than double, so it becomes nullopt
      // here.
      b.push_back(std::holds_alternative<double>(v) ? std::optional(std::get<double>(v))
                                                    : std::nullopt);
    }
    EXPECT_EQ(b, c.b) << c.fill;
    EXPECT_EQ(frame.Meta->PreferredVisualization, "graph");
  }
}

TEST(QueryFlowTest, RowLimitKeepsTheFirstRowsAndSaysSoOnlyWhenThereAreMore) {
  // counts holds five rows.
  const struct {
    // 0 means no limit. With 2, a third row is read, which proves there are more, and is then
    // dropped with a notice. With 5, the rows end exactly at the limit, so nothing is cut and no
    // notice appears.
    int64_t limit;
    size_t rows;
    int read;  // rows taken from the driver: one past the limit shows there are more
    bool truncated;
  } cases[] = {
      {0, 5, 5, false}, {2, 2, 3, true}, {4, 4, 5, true}, {5, 5, 5, false}, {6, 5, 5, false}};
  for (const auto& c : cases) {
    Fixture fixture({.FillMode = frames::FillMissing{}, .RowLimit = c.limit});
    // The counter covers all earlier tests too, so only the difference belongs to this query.
    const int before = TheFakeDriver()->RowsRead();
    const auto response = fixture.RunOne(R"j({"rawSql": "select * from counts", "format": 1})j");
    ASSERT_EQ(response.Error, "") << c.limit;
    ASSERT_EQ(response.Frames.size(), 1u);
    const auto& frame = response.Frames[0];
    EXPECT_EQ(*frame.RowLen(), c.rows) << c.limit;
    EXPECT_EQ(TheFakeDriver()->RowsRead() - before, c.read) << c.limit;
    // Row n of counts holds n, so the last kept value equals the number of rows only if the first
    // rows were kept, in order.
    EXPECT_EQ(std::get<int64_t>(frame.Fields[0].At(c.rows - 1)), int64_t(c.rows)) << c.limit;
    std::vector<frames::Notice> notices;
    if (c.truncated) {
      notices.push_back(
          {frames::NoticeSeverity::Warning, fmt::format("result truncated to {} rows", c.limit)});
    }
    EXPECT_EQ(frame.Meta->Notices, notices) << c.limit;
    EXPECT_EQ(frame.Meta->ExecutedQueryString, "select * from counts");
  }
}

// The limit counts rows as the driver returns them, before the frame turns wide: three long rows
// cover two times, so the wide frame has two rows. The notice has to be carried over to the new
// frame.
TEST(QueryFlowTest, ATruncatedLongSeriesKeepsItsNoticeWhenItTurnsWide) {
  Fixture fixture({.FillMode = frames::FillMissing{}, .RowLimit = 3});
  const auto response = fixture.RunOne(R"j({"rawSql": "select * from metrics"})j");
  ASSERT_EQ(response.Error, "");
  ASSERT_EQ(response.Frames.size(), 1u);
  EXPECT_EQ(response.Frames[0].Fields.size(), 3u);  // time, cpu of a, cpu of b
  EXPECT_EQ(*response.Frames[0].RowLen(), 2u);
  EXPECT_EQ(response.Frames[0].Meta->Notices,
            (std::vector<frames::Notice>{
                {frames::NoticeSeverity::Warning, "result truncated to 3 rows"}}));
}

TEST(QueryFlowTest, AQueryStopsWhenItsTimeRunsOutOrItsRequestIsCancelled) {
  const std::string forever = R"({"rawSql":"select * from forever"})";
  // The query on forever does not finish by itself, so it is the limit that ends it. The same
  // instance is used again at the end, after its timeout.
  Fixture limited({.Timeout = milliseconds(20)});
  const plugin::DataResponse timed_out = limited.RunOne(forever);
  EXPECT_EQ(timed_out.Error, "query timed out after 20ms");
  EXPECT_EQ(timed_out.ErrorSource, ErrorSource::Downstream);

  // A cancel of the request wins over a limit still far off, and names the driver's text.
  Fixture far({.Timeout = hours(1)});
  const Context request = Context::Background().WithCancel();
  // Cancelled before the request is sent, so the outcome does not hang on timing.
  request.Cancel();
  const plugin::DataResponse cancelled = far.Run({{"A", forever}}, request).Responses["A"];
  EXPECT_EQ(cancelled.Error, "context canceled: job stopped: context canceled");

  // Queries that end in time are not touched by the limit.
  EXPECT_EQ(limited.RunOne(R"({"rawSql":"select * from counts","format":1})").Error, "");
}

TEST(HealthTest, PingOpensAConnectionOrReportsItsError) {
  // This test builds its framework without Fixture, so it has to see to the registration itself.
  TheFakeDriver();
  SQLDatasource framework(std::make_shared<FakeAdapter>("sqlds-test"));
  const int opens = TheFakeDriver()->Opens();
  auto good = framework.NewDatasource(Context::Background(), {.JSONData = R"j({"dsn":"ok"})j"});
  ASSERT_TRUE(good);
  EXPECT_EQ(TheFakeDriver()->Opens(), opens);  // creating an instance opens nothing
  auto health = (*good)->CheckHealth(Context::Background(), {});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Status, plugin::HealthStatus::Ok);
  EXPECT_EQ(health->Message, "Data source is working");
  EXPECT_EQ(TheFakeDriver()->Opens(), opens + 1);

  auto bad = framework.NewDatasource(Context::Background(),
                                     {.JSONData = R"j({"dsn":"fail:please define queue param"})j"});
  // Creation succeeds even with a dsn that cannot be opened, because no connection is tried until
  // the health check.
  ASSERT_TRUE(bad);
  health = (*bad)->CheckHealth(Context::Background(), {});
  // The failed ping is reported as a status inside a successful call, with the driver's own text
  // and no prefix.
  EXPECT_EQ(health->Status, plugin::HealthStatus::Error);
  EXPECT_EQ(health->Message, "please define queue param");
}

// Two ways for creation to fail: the adapter's Connect reports an error, passed on word for word,
// or the driver name is not registered. The name is checked at creation, though no connection is
// opened then.
TEST(InstanceTest, ConnectFailurePassesItsTextAndUnknownDriverFails) {
  SQLDatasource framework(std::make_shared<FakeAdapter>("sqlds-test"));
  auto failed = framework.NewDatasource(
      Context::Background(),
      {.JSONData = R"j({"error":"queueName param should config in datasource"})j"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "queueName param should config in datasource");

  SQLDatasource unknown(std::make_shared<FakeAdapter>("no-such-driver"));
  auto missing = unknown.NewDatasource(Context::Background(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "sql: unknown driver \"no-such-driver\" (forgotten import?)");
}

// The three completion paths are known but answer 400, with or without a leading slash; a path
// that is not known gets 404 instead.
TEST(ResourceTest, CompletionPathsAnswerNotImplemented) {
  Fixture fixture;
  for (const char* path : {"tables", "schemas", "columns", "/tables"}) {
    auto response = fixture.instance->CallResource(Context::Background(), {.Path = path});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Status, 400) << path;
    EXPECT_EQ(response->Body, "not implemented") << path;
  }
  auto other = fixture.instance->CallResource(Context::Background(), {.Path = "other"});
  EXPECT_EQ(other->Status, 404);
}

}  // namespace
}  // namespace quelt::platform::sqlds
