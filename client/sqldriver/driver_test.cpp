/*
 * Checks opening, registration and statement execution against a fake service that is reached
 * through environment variables. In StatementTest, Serve must run before Connect, because it
 * starts the service and sets the variables under which the client is built. Connect then
 * assembles a connection by hand from the same parts as Open, but with a pause function that does
 * not wait. SubmittedSql reads the recorded requests afterwards and shows which text went out
 * after binding.
 */
#include "client/sqldriver/driver.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/sqldriver/connection.h"
#include "testing/fake_cloud/fake_service.h"
#include "testing/scoped_env.h"

namespace quelt::client::sqldriver {
namespace {

using ::quelt::testing::FakeService;
using ::quelt::testing::RecordedRequest;
using ::quelt::testing::Reply;
using ::quelt::testing::ScopedEnv;

const quelt::Config kConfig{"r1", "proj", "cat", "db", "q", "AK", "SK-secret", "spark"};

TEST(QueltDriverTest, OpenReadsTheConnectionStringWithoutContactingTheService) {
  // A request would be recorded, so the empty request list below shows that Open sent nothing.
  FakeService service([](const RecordedRequest&) { return Reply{500}; });
  ScopedEnv endpoint("QUELT_SQL_ENDPOINT", service.Endpoint());
  auto conn = QueltDriver().Open(kConfig.Url());
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ(static_cast<connection&>(**conn).config(), kConfig);
  EXPECT_TRUE(service.Requests().empty());
  EXPECT_EQ(QueltDriver().Open("").error().message(), "please define region param in datasource");
}

TEST(QueltDriverTest, RegistersUnderQuelt) {
  ASSERT_TRUE(Register());
  EXPECT_NE(platform::sql::Lookup("quelt"), nullptr);
}

// The SQL service, faked: accepts every job and answers every poll with `status`.
class StatementTest : public ::testing::Test {
 protected:
  void Serve(std::string status) {
    // The environment of an earlier Serve goes back first.
    ca_.reset();
    endpoint_.reset();
    // The handler holds its own copy of status, because it answers requests after Serve has
    // returned. A request whose path does not end with /submit-job counts as a poll.
    service_ = std::make_unique<FakeService>([status](const RecordedRequest& request) {
      if (request.path.ends_with("/submit-job")) {
        return Reply{200, R"({"is_success":true,"message":"","job_id":"j-1"})"};
      }
      return Reply{200, status};
    });
    endpoint_ = std::make_unique<ScopedEnv>("QUELT_SQL_ENDPOINT", service_->Endpoint());
    ca_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", FakeService::CaFile());
  }
  // A connection whose polling pauses are skipped.
  std::unique_ptr<connection> Connect() {
    auto config = std::make_shared<const quelt::Config>(kConfig);
    auto client = quelt::NewQueltClient(*config);
    EXPECT_TRUE(client.has_value());
    // The pause function returns true at once, so polling costs the test no waiting time.
    auto job = std::make_shared<const quelt::Quelt>(config, *client,
                                                    [](const Context&, auto) { return true; });
    return std::make_unique<connection>(job, config);
  }
  std::string SubmittedSql() const {
    // The first submission counts and polls are passed over; without a submission the result is an
    // empty text.
    for (const auto& request : service_->Requests()) {
      if (request.path.ends_with("/submit-job")) return nlohmann::json::parse(request.body)["sql"];
    }
    return "";
  }

  // Members are destroyed in reverse order of declaration, so both variables are restored while
  // the service still exists.
  std::unique_ptr<FakeService> service_;
  std::unique_ptr<ScopedEnv> endpoint_, ca_;
};

TEST_F(StatementTest, ExecSucceedsForAFinishedJob) {
  Serve(R"({"job_id":"j-1","status":"FINISHED","is_success":true})");
  auto result = Connect()->Exec("insert into t values (?)", {int64_t{1}});
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(SubmittedSql(), "insert into t values (1)");
}

TEST_F(StatementTest, ExecFailsWithTheServicesMessage) {
  Serve(R"({"job_id":"j-1","status":"CANCELLED","is_success":true,"message":"cancelled by user"})");
  EXPECT_EQ(Connect()->ExecContext(Context::Background(), "select 1", {}).error().message(),
            "cancelled by user");
  // This reply carries no message, so the expected error text is built from the job id instead.
  Serve(R"({"job_id":"j-1","status":"FAILED","is_success":true})");
  EXPECT_EQ(Connect()->Exec("select 1", {}).error().message(), "job j-1 failed without a message");
  // No value is given, so lastArgSet stays 0 and the message names placeholder 0 + 1.
  EXPECT_EQ(Connect()->Exec("select ?", {}).error().message(),
            "1th arg is not set for \"select ?\"");
}

TEST_F(StatementTest, AQueryWithoutAResultPathFailsAndIsLogged) {
  // The job finishes successfully but its reply names no result path, which a query needs and Exec
  // does not.
  Serve(R"({"job_id":"j-1","status":"FINISHED","is_success":true,"message":""})");
  ::testing::internal::CaptureStderr();
  // The ? is quoted, the @x sits in a comment and there are no arguments, so the text must reach
  // the service unchanged.
  auto rows = Connect()->QueryContext(Context::Background(), "select '?' -- @x", {});
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(), "no query result user brumo path");
  EXPECT_NE(log.find(R"("@message":"new query for reader error: no query result user brumo path")"),
            std::string::npos);
  EXPECT_EQ(SubmittedSql(), "select '?' -- @x");
  // The secret key of kConfig must not show up in the log output.
  EXPECT_EQ(log.find("SK-secret"), std::string::npos);
}

}  // namespace
}  // namespace quelt::client::sqldriver
