/*
 * Exercises the adapter in two ways: by calling its methods directly with hand-made JSON settings,
 * and by running it inside the framework's SQLDatasource. For the second way a fake driver of
 * canned tables is registered under the name Connect opens, so StandInDriver must run before an
 * instance is created. That driver is shared by the whole process, and its open count and last
 * query carry over from test to test. Tests that expect a refused instance capture stderr around
 * Connect, because it logs the error there.
 */
#include "pkg/quelt/driver.h"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/sqlds/datasource.h"
#include "testing/fake_sql_driver/fake_driver.h"

namespace quelt::pkg::quelt {
namespace {

using namespace std::chrono;

// Holds all the required keys and ends in the closing brace. Tests rely on that: they cut off the
// last character and append another field and a new brace.
constexpr const char* kSettings =
    R"({"region":"r1","projectId":"p","database":"db","queue":"q","ak":"AK","sk":"SK"})";

// The real Quelt driver is not linked here: a driver of canned tables stands in for it under
// the same name, so the adapter is exercised as the framework uses it.
std::shared_ptr<::quelt::testing::FakeDriver> StandInDriver() {
  // The static is initialised once per process, so the name is registered a single time however
  // many tests call this. The leading :: is needed because a plain quelt would mean the inner
  // namespace here.
  static const auto driver = [] {
    auto d = std::make_shared<::quelt::testing::FakeDriver>(::quelt::testing::SampleTables());
    EXPECT_TRUE(platform::sql::Register(kDriverName, d));
    return d;
  }();
  return driver;
}

// The instance settings are empty, so the options read from them show their fallback values, here
// for the timeout and the row limit.
TEST(QueltDBDriverTest, SettingsAreFixed) {
  const auto settings = QueltDBDriver().Settings(Context::Background(), {});
  EXPECT_EQ(settings.Timeout.count(), 0);
  ASSERT_TRUE(settings.FillMode.has_value());
  EXPECT_EQ(settings.FillMode->Mode, platform::frames::FillMode::Null);
  // Pins the number as well as the name, so reordering the enum fails here.
  EXPECT_EQ(static_cast<int>(settings.FillMode->Mode), 1);
  EXPECT_EQ(settings.Retries, 0);
  EXPECT_EQ(settings.Pause.count(), 0);
  EXPECT_TRUE(settings.RetryOn.empty());
  EXPECT_FALSE(settings.ForwardHeaders);
  EXPECT_FALSE(settings.Errors);
  EXPECT_EQ(settings.RowLimit, 1000000);
}

// Zero must survive as zero and not turn into the default, since it means no limit. The value -5
// is read as a signed number, which the loader refuses.
TEST(QueltDBDriverTest, TheRowLimitComesFromTheSettingsAndABadOneFailsTheInstance) {
  const std::string with = std::string(kSettings).substr(0, std::strlen(kSettings) - 1);
  EXPECT_EQ(QueltDBDriver()
                .Settings(Context::Background(), {.JSONData = with + R"(,"rowLimit":0})"})
                .RowLimit,
            0);
  EXPECT_EQ(QueltDBDriver()
                .Settings(Context::Background(), {.JSONData = with + R"(,"rowLimit":50})"})
                .RowLimit,
            50);

  ::testing::internal::CaptureStderr();
  auto db =
      QueltDBDriver().Connect(Context::Background(), {.JSONData = with + R"(,"rowLimit":-5})"}, "");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(),
            "rowLimit param should be a non-negative integer (0 means no limit)");
  // Parsing the captured text as one JSON document also checks that Connect logged a single line:
  // a second one would make the parse throw.
  EXPECT_EQ(nlohmann::json::parse(log)["@message"],
            "Creating QUELT instance error: rowLimit param should be a non-negative integer (0 "
            "means no limit)");
}

// Runs every accepted form through Settings and every refused one through Connect, because
// Settings would hide a bad value behind its zero fallback.
TEST(QueltDBDriverTest, TheQueryTimeoutComesFromTheSettingsAndABadOneFailsTheInstance) {
  using std::chrono::milliseconds;
  const std::string with = std::string(kSettings).substr(0, std::strlen(kSettings) - 1);
  // The value is spliced into the JSON as it stands, so string cases carry their own quotes. The
  // number 2.5 becomes 2500 ms, the digits "45" are taken as seconds, and " 1m30s " is trimmed and
  // gives 90,000 ms.
  const struct {
    const char* value;
    milliseconds timeout;
  } good[] = {
      {"null", milliseconds(0)},
      {"0", milliseconds(0)},
      {"30", milliseconds(30'000)},
      {"2.5", milliseconds(2'500)},
      {"\"45\"", milliseconds(45'000)},
      {"\"5m\"", milliseconds(300'000)},
      {"\" 1m30s \"", milliseconds(90'000)},
      {"\"250ms\"", milliseconds(250)},
      {"\"\"", milliseconds(0)},
  };
  for (const auto& c : good) {
    const std::string json = with + R"(,"queryTimeout":)" + c.value + "}";
    EXPECT_EQ(QueltDBDriver().Settings(Context::Background(), {.JSONData = json}).Timeout,
              c.timeout)
        << c.value;
  }
  // These fail at different points: -1 and 1e300 are numbers outside the range, true and [] are
  // neither number nor string, and "1.2.3" passes the test for digits and dots but does not parse
  // as a duration.
  for (const char* bad : {"-1", "\"-1m\"", "\"5 minutes\"", "\"1.2.3\"", "true", "[]", "1e300"}) {
    ::testing::internal::CaptureStderr();
    // The log goes to stderr and is captured just to keep it out of the test's output.
    auto db = QueltDBDriver().Connect(Context::Background(),
                                      {.JSONData = with + R"(,"queryTimeout":)" + bad + "}"}, "");
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(db) << bad;
    EXPECT_EQ(db.error().message(),
              "queryTimeout param should be a number of seconds or a duration such as \"5m\"");
  }
}

TEST(QueltDBDriverTest, DecimalsAsNumbersChoosesTheDecimalConverterAndABadValueFailsTheInstance) {
  const std::string with = std::string(kSettings).substr(0, std::strlen(kSettings) - 1);
  // Returns the field type of the first converter that matches a DECIMAL with precision and scale.
  // Json stands for no match, as neither converter list is expected to give it for this type.
  const auto decimal_field = [&](const std::string& json) {
    for (const auto& converter : QueltDBDriver().InstanceConverters({.JSONData = json})) {
      if (platform::sqlds::Matches(converter, "DECIMAL(10,2)")) {
        return converter.FrameConverter.FieldType;
      }
    }
    return platform::frames::FieldType::Json;
  };
  EXPECT_EQ(decimal_field(kSettings), platform::frames::FieldType::String);
  EXPECT_EQ(decimal_field(with + R"(,"decimalsAsNumbers":false})"),
            platform::frames::FieldType::String);
  EXPECT_EQ(decimal_field(with + R"(,"decimalsAsNumbers":true})"),
            platform::frames::FieldType::Float64);

  ::testing::internal::CaptureStderr();
  // The string "yes" is refused because the loader takes JSON booleans alone. InstanceConverters
  // would quietly treat it as false.
  auto db = QueltDBDriver().Connect(Context::Background(),
                                    {.JSONData = with + R"(,"decimalsAsNumbers":"yes"})"}, "");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "decimalsAsNumbers param should be true or false");
}

TEST(QueltDBDriverTest, MacrosAreTheFourTimeMacrosAndConvertersTheEighteenTypes) {
  const auto macros = QueltDBDriver().Macros();
  std::vector<std::string> names;
  for (const auto& [name, macro] : macros) names.push_back(name);
  // The loop does not sort, so the macros must come out in this alphabetical order.
  EXPECT_EQ(names, (std::vector<std::string>{"timeFilter", "timeFrom", "timeGroup", "timeTo"}));
  EXPECT_EQ(QueltDBDriver().Converters().size(), 18u);
}

// The region is present and the project is not, so the check that follows the region's is the one
// that fails. The same text must reach both the caller and the log.
TEST(QueltDBDriverTest, ConnectLogsAndReturnsTheSettingsError) {
  ::testing::internal::CaptureStderr();
  auto db = QueltDBDriver().Connect(Context::Background(), {.JSONData = R"({"region":"r1"})"}, "");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "projectId param should config in datasource");
  const auto line = nlohmann::json::parse(log);
  EXPECT_EQ(line["@level"], "info");
  EXPECT_EQ(line["@message"],
            "Creating QUELT instance error: projectId param should config in datasource");
}

// The health check runs a job of its own on the service: the end-to-end tests cover it.
TEST(QueltDBDriverTest, ConnectOpensNothing) {
  const auto driver = StandInDriver();
  // Other tests share this driver and may have opened connections already, so the count is
  // compared with its earlier value and not with zero.
  const int opens = driver->Opens();
  platform::sqlds::SQLDatasource framework(std::make_shared<QueltDBDriver>());
  auto instance = framework.NewDatasource(Context::Background(), {.JSONData = kSettings});
  ASSERT_TRUE(instance) << instance.error().message();
  EXPECT_EQ(driver->Opens(), opens);
}

// The adapter without its jobs, so that queries take the handle (and the stand-in driver): the
// jobs themselves need the cloud, which the end-to-end tests have.
class HandleOnlyDriver : public QueltDBDriver {
 public:
  std::shared_ptr<platform::sqlds::AsyncDB> NewAsyncDB(
      const platform::plugin::DataSourceInstanceSettings&) const override {
    // Null is also what the real adapter returns for settings that do not load, so this uses a
    // path the framework already has to handle.
    return nullptr;
  }
};

// Follows one query from the request to the driver. The range runs from 01:00 to 02:30 UTC on 9
// March 2024, and the macro must turn into two inclusive bounds on ts, written to the second.
TEST(QueltDBDriverTest, QueriesRunWithTheTimeMacrosExpanded) {
  const auto driver = StandInDriver();
  platform::sqlds::SQLDatasource framework(std::make_shared<HandleOnlyDriver>());
  auto instance = framework.NewDatasource(Context::Background(), {.JSONData = kSettings});
  ASSERT_TRUE(instance);
  platform::plugin::QueryDataRequest request;
  request.Queries.push_back(
      {.RefID = "A",
       .TimeRange = {sys_days(2024y / 3 / 9) + 1h, sys_days(2024y / 3 / 9) + 2h + 30min},
       .JSON = R"j({"rawSql": "select * from people where $__timeFilter(ts)", "format": 1})j"});
  auto response = (*instance)->QueryData(Context::Background(), request);
  ASSERT_TRUE(response);
  // A query's error sits in its own response under its RefID, so a successful QueryData alone does
  // not show that the query worked.
  EXPECT_EQ(response->Responses["A"].Error, "");
  EXPECT_EQ(driver->LastQuery(),
            "select * from people where ts >= '2024-03-09 01:00:00' AND ts <= '2024-03-09 "
            "02:30:00'");
}

}  // namespace
}  // namespace quelt::pkg::quelt
