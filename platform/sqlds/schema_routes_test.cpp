/*
 * Exercises the completion routes through a whole data source instance backed by a fake driver
 * with canned tables, and the schema cache on its own. CompletingAdapter turns a question into
 * "select from" a table, so the names that come back reveal which question got through. Fixture
 * joins that adapter to a clock the tests move by hand, and Post sends one request. The fake
 * driver is shared between fixtures, so query counts are compared with a starting value rather
 * than with zero.
 */
#include "platform/sqlds/schema_routes.h"

#include <gtest/gtest.h>

#include "platform/sqlds/datasource.h"
#include "testing/fake_sql_driver/fake_driver.h"

namespace quelt::platform::sqlds {
namespace {

using ::quelt::testing::FakeAdapter;
using ::quelt::testing::FakeDriver;
using ::quelt::testing::SampleTables;

// Completion over the canned tables: the question's database (or table, for columns) names the
// table whose first column answers, so a test sees which question reached the driver.
class CompletingAdapter : public FakeAdapter {
 public:
  using FakeAdapter::FakeAdapter;
  // The table name also picks the outcome: "error" and "missing" give statements that fail, which
  // is how the tests reach the 502 answers.
  std::optional<std::string> SchemaStatement(const plugin::DataSourceInstanceSettings&,
                                             const SchemaQuestion& question) const override {
    switch (question.Kind) {
      case SchemaKind::Schemas:
        return "select from counts";
      case SchemaKind::Tables:
        return "select from " + (question.Database.empty() ? "people" : question.Database);
      case SchemaKind::Columns:
        return "select from " + question.Table;
    }
    return std::nullopt;
  }
};

std::shared_ptr<FakeDriver> TheFakeDriver() {
  // Built and registered once, on first use; later calls return the same driver, whose query
  // counter keeps growing from one fixture to the next.
  static const auto driver = [] {
    auto d = std::make_shared<FakeDriver>(SampleTables());
    (void)sql::Register("schema-routes-test", d);
    return d;
  }();
  return driver;
}

// The clock lambda captures this, so a fixture has to stay where it was built: the instance of a
// copy would still read the original's now.
struct Fixture {
  std::chrono::steady_clock::time_point now{};
  std::shared_ptr<plugin::Instance> instance;

  Fixture() {
    TheFakeDriver();
    SQLDatasource framework(std::make_shared<CompletingAdapter>("schema-routes-test"),
                            {.Clock = [this] { return now; }});
    instance = *framework.NewDatasource(Context::Background(), {.JSONData = R"j({"dsn":"x"})j"});
  }

  plugin::CallResourceResponse Post(std::string path, std::string body,
                                    std::string method = "POST") {
    auto answer = instance->CallResource(
        Context::Background(),
        {.Path = std::move(path), .Method = method, .Body = std::move(body)});
    EXPECT_TRUE(answer);
    return *answer;
  }
};

TEST(SchemaRoutesTest, AnswersEachQuestionWithTheNamesOfItsStatement) {
  // One fixture serves the whole table, so the cache spans the cases. The first two ask the same
  // question, since "/schemas" loses its slash and "{}" names nothing, and the second is answered
  // from the cache.
  Fixture fixture;
  const struct {
    const char* path;
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {"schemas", "", 200, R"(["1","2","3","4","5"])"},
      {"/schemas", "{}", 200, R"(["1","2","3","4","5"])"},
      // No database: the data source's own, as the driver decides.
      {"tables", "{}", 200, R"(["ann","bob"])"},
      // Values that are not text are written as text.
      {"tables", R"({"database": "metrics"})", 200,
       R"(["2024-03-09T01:00:00Z","2024-03-09T01:00:00Z","2024-03-09T01:01:00Z",)"
       R"("2024-03-09T01:02:00Z","2024-03-09T01:02:00Z"])"},
      {"tables", R"({"schema": "empty"})", 200, "[]"},
      {"tables", R"({"schema": "metrics", "database": "empty"})", 200, "[]"},
      {"columns", R"({"database": "d", "table": "people"})", 200, R"(["ann","bob"])"},
      {"columns", R"({"database": "d"})", 400, kErrorNoTable},
      {"columns", R"({"table": ""})", 400, kErrorNoTable},
      {"tables", "[1]", 400, "the request body is not a JSON object"},
      {"tables", "{", 400, "the request body is not JSON: unexpected end of JSON input"},
      {"tables", R"({"database": 7})", 400, "\"database\" is number, not a string"},
      {"tables", R"({"database": "error"})", 502, "job failed: boom"},
      {"columns", R"({"table": "missing"})", 502, "table not found"},
  };
  for (const auto& c : cases) {
    const auto answer = fixture.Post(c.path, c.body);
    EXPECT_EQ(answer.Status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(answer.Body, c.answer) << c.path << " " << c.body;
    EXPECT_EQ(answer.Headers.at("Content-Type").front(),
              c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
  }
  // The same path and body succeed with POST above, so the method alone accounts for the 405.
  const auto get = fixture.Post("tables", "{}", "GET");
  EXPECT_EQ(get.Status, 405);
  EXPECT_EQ(get.Headers.at("Allow").front(), "POST");
}

TEST(SchemaRoutesTest, AnAnswerIsKeptForFiveMinutesAndFailuresAreNot) {
  Fixture fixture;
  auto& driver = *TheFakeDriver();
  const int before = driver.Queries();
  EXPECT_EQ(fixture.Post("tables", R"({"database": "people"})").Status, 200);
  // The alias fills the same field of the question, so it makes the same cache key and starts no
  // query.
  EXPECT_EQ(fixture.Post("tables", R"({"schema": "people"})").Status, 200);
  // One millisecond short of five minutes the stored names still answer, and the count stays one
  // above the start.
  fixture.now += std::chrono::minutes(5) - std::chrono::milliseconds(1);
  EXPECT_EQ(fixture.Post("tables", R"({"database": "people"})").Body, R"(["ann","bob"])");
  EXPECT_EQ(driver.Queries(), before + 1);
  // Another question is another answer.
  EXPECT_EQ(fixture.Post("columns", R"({"database": "people", "table": "people"})").Status, 200);
  EXPECT_EQ(driver.Queries(), before + 2);
  // The age is now exactly five minutes, which already counts as expired. The hit a millisecond
  // earlier did not renew the entry, so the statement runs again.
  fixture.now += std::chrono::milliseconds(1);
  EXPECT_EQ(fixture.Post("tables", R"({"database": "people"})").Status, 200);
  EXPECT_EQ(driver.Queries(), before + 3);

  // Both failures reach the driver, taking the count from three to five above the start.
  EXPECT_EQ(fixture.Post("tables", R"({"database": "error"})").Status, 502);
  EXPECT_EQ(fixture.Post("tables", R"({"database": "error"})").Status, 502);
  EXPECT_EQ(driver.Queries(), before + 5);
}

TEST(SchemaCacheTest, HoldsAtMostItsCapacityDroppingTheOldest) {
  // With room for two, storing "a" again leaves "b" as the oldest entry, so "c" pushes out "b"
  // although "a" was first stored before it.
  SchemaCache cache(std::chrono::minutes(5), 2);
  cache.Put("a", {"1"});
  cache.Put("b", {"2"});
  cache.Put("a", {"3"});  // stored again: now the newest
  cache.Put("c", {"4"});
  EXPECT_EQ(cache.Get("a"), std::vector<std::string>{"3"});
  EXPECT_FALSE(cache.Get("b"));
  EXPECT_EQ(cache.Get("c"), std::vector<std::string>{"4"});
}

}  // namespace
}  // namespace quelt::platform::sqlds
