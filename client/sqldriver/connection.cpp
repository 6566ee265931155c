/*
 * Runs statements for the driver. The arguments are first written into the SQL text, and a
 * statement that fails to bind is not submitted. QueryContext wraps the reader of the job's result
 * as driver rows, while ExecContext and Exec differ in how they bind and then share exec, which
 * turns the job's response into success or failure.
 */
#include "client/sqldriver/connection.h"

#include <fmt/format.h>

#include "client/logutils/log.h"
#include "client/quelt/reader.h"
#include "client/sqldriver/named_arg_query.h"
#include "client/sqldriver/position_arg_query.h"
#include "client/sqldriver/reader.h"

namespace quelt::client::sqldriver {

namespace sql = platform::sql;
namespace v1 = quelt::v1;

Result<std::unique_ptr<sql::DriverRows>> connection::QueryContext(
    const Context& context, std::string_view query, const std::vector<sql::NamedValue>& args) {
  auto bound = namedArgQueryToSql(query, args);
  if (!bound) return Fail(bound.error());
  auto reader = quelt::Query(context, *quelt_, *bound, {});
  if (!reader) {
    logutils::DefaultLogger().Info("new query for reader error: " + reader.error().message());
    return Fail(reader.error());
  }
  return std::make_unique<driverReader>(std::move(*reader));
}

Result<std::unique_ptr<sql::ExecResult>> connection::ExecContext(
    const Context& context, std::string_view query, const std::vector<sql::NamedValue>& args) {
  auto bound = namedArgQueryToSql(query, args);
  if (!bound) return Fail(bound.error());
  return exec(context, *bound);
}

Result<std::unique_ptr<sql::ExecResult>> connection::Exec(std::string_view query,
                                                          const std::vector<sql::Value>& args) {
  auto bound = positionArgQueryToSql(query, args);
  if (!bound) return Fail(bound.error());
  return exec(Context::Background(), *bound);
}

// Success has to be stated: a response without IsSuccess counts as failed. A true flag is not
// enough either, as a status of Failed or Cancelled still fails the statement, while a missing
// status is accepted. Both failure paths use the same message.
Result<std::unique_ptr<sql::ExecResult>> connection::exec(const Context& context,
                                                          const std::string& query) {
  const v1::ShowSqlJobStatusResponse response = quelt_->SubmitSync(context, query, {});
  // The service always sends a message with a failure; should one come without, the statement
  // still fails with a text that says so.
  auto message = [&] {
    return response.Message.value_or(
        fmt::format("job {} failed without a message", response.JobId.value_or("")));
  };
  if (!response.IsSuccess.value_or(false)) return Fail(message());
  if (response.Status && (*response.Status == v1::ShowSqlJobStatusResponseStatus::Failed() ||
                          *response.Status == v1::ShowSqlJobStatusResponseStatus::Cancelled())) {
    return Fail(message());
  }
  return std::make_unique<emptyResult>();
}

}  // namespace quelt::client::sqldriver
