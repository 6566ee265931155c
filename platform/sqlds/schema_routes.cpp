/*
 * Answers an editor's completion questions: path and JSON body become a SchemaQuestion, the driver
 * turns that into a statement, and the first column of its rows goes back as a JSON array. Answer
 * drives the rest: ReadQuestion parses the body, CacheKey names the question in cache_, Run
 * executes the statement on a cache miss, and Names writes the array for hits and misses alike.
 * Failures return before anything is stored, so the cache holds just lists that were read to their
 * end.
 */
#include "platform/sqlds/schema_routes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/duration_text.h"
#include "common/json_reader.h"
#include "platform/sqlds/datasource.h"

namespace quelt::platform::sqlds {

namespace {

using plugin::TextResponse;

plugin::CallResourceResponse Names(const std::vector<std::string>& names) {
  // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8; nlohmann's default
  // handler would throw on such a name.
  return plugin::JsonResponse(
      nlohmann::json(names).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The question in a request body: {"database": D, "table": T}, "schema" standing for
// "database"; an empty body asks with neither.
Result<SchemaQuestion> ReadQuestion(SchemaKind kind, std::string_view body) {
  SchemaQuestion question{.Kind = kind};
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return question;
  auto document = ReadJson(body, 1);
  if (!document) return Fail("the request body is not JSON: " + document.error().message());
  if (!document->is_object()) return Fail("the request body is not a JSON object");
  for (const auto& [key, value] : document->items()) {
    std::string* target = key == "database" || key == "schema" ? &question.Database
                          : key == "table"                     ? &question.Table
                                                               : nullptr;
    // Unknown members are skipped whatever their value, and null counts as absent, so {"table":
    // null} asks the same as {}.
    if (target == nullptr || value.is_null()) continue;
    if (!value.is_string())
      return Fail(fmt::format("\"{}\" is {}, not a string", key, JsonKind(value)));
    // "database" wins over its alias when both are sent.
    if (key == "schema" && !question.Database.empty()) continue;
    *target = value.get<std::string>();
  }
  return question;
}

// The kind comes first, then each name behind its byte count: database "ab" with table "c" ends in
// 2:ab1:c, while "a" with "bc" ends in 1:a2:bc. Plain joining would give abc for both.
std::string CacheKey(const SchemaQuestion& question) {
  // Length-prefixed, so that no two questions share a key whatever their names hold.
  return fmt::format("{}:{}:{}{}:{}", static_cast<int>(question.Kind), question.Database.size(),
                     question.Database, question.Table.size(), question.Table);
}

}  // namespace

SchemaRoutes::SchemaRoutes(std::shared_ptr<const Driver> driver,
                           plugin::DataSourceInstanceSettings settings, std::shared_ptr<sql::DB> db,
                           std::chrono::milliseconds timeout, SchemaCache::Now now)
    : driver_(std::move(driver)),
      settings_(std::move(settings)),
      db_(std::move(db)),
      timeout_(timeout),
      cache_(kSchemaCacheTtl, kSchemaCacheCapacity, std::move(now)) {}

std::optional<plugin::CallResourceResponse> SchemaRoutes::Answer(
    const Context& context, const plugin::CallResourceRequest& request) {
  std::string_view path = request.Path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  SchemaKind kind;
  if (path == "schemas") {
    kind = SchemaKind::Schemas;
  } else if (path == "tables") {
    kind = SchemaKind::Tables;
  } else if (path == "columns") {
    kind = SchemaKind::Columns;
  } else {
    return std::nullopt;
  }
  // A driver without completion: the routes exist but say so.
  if (!driver_->SchemaStatement(settings_, SchemaQuestion{.Kind = kind, .Table = "t"})) {
    // The probe passes the table "t" so that a driver which needs a table name can still write a
    // column statement.
    return TextResponse(plugin::kStatusBadRequest, kNotImplemented);
  }
  // Checked after the path and the driver, so a GET to an unknown path still gives nullopt, and
  // one to a driver without completion gets 400 rather than 405.
  if (request.Method != "POST") {
    auto answer = TextResponse(405, "use POST");
    answer.Headers["Allow"] = {"POST"};
    return answer;
  }
  auto question = ReadQuestion(kind, request.Body);
  if (!question) return TextResponse(plugin::kStatusBadRequest, question.error().message());
  if (kind == SchemaKind::Columns && question->Table.empty()) {
    return TextResponse(plugin::kStatusBadRequest, kErrorNoTable);
  }
  const std::optional<std::string> statement = driver_->SchemaStatement(settings_, *question);
  if (!statement) return TextResponse(plugin::kStatusBadRequest, kNotImplemented);

  const std::string key = CacheKey(*question);
  if (auto cached = cache_.Get(key)) return Names(*cached);
  auto names = Run(context, *statement);
  // Returning before Put keeps a failure out of the cache, so the same question asked again runs
  // its statement again.
  if (!names) return TextResponse(plugin::kStatusBadGateway, names.error().message());
  cache_.Put(key, *names);
  return Names(*names);
}

Result<std::vector<std::string>> SchemaRoutes::Run(const Context& context,
                                                   const std::string& statement) {
  const Context limited =
      timeout_ > std::chrono::milliseconds(0)
          ? context.WithDeadline(Context::Clock::now() + timeout_,
                                 fmt::format("{}{}", kErrorTimedOut, FormatDuration(timeout_)))
          : context;
  auto rows = db_->QueryContext(limited, statement);
  if (!rows) return Fail(rows.error());
  std::vector<std::string> names;
  while (rows->Next()) {
    const std::vector<sql::Value>& row = rows->Current();
    // NULLs and rows without columns give no name, so the list can be shorter than the result.
    if (row.empty() || std::holds_alternative<sql::Null>(row.front())) continue;
    const auto* text = std::get_if<std::string>(&row.front());
    names.push_back(text != nullptr ? *text : sql::ValueText(row.front()));
  }
  // Next also ends the loop on an error; without this check a half-read list would pass for a full
  // answer and be cached.
  if (rows->Err()) return Fail(*rows->Err());
  (void)rows->Close();
  return names;
}

}  // namespace quelt::platform::sqlds
