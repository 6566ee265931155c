/*
 * Binds values by position: the text is cut at each "?", SetArgs fills the slots from the left and
 * toSql joins the pieces. SetArgs must run before toSql, which refuses a text whose placeholders
 * are not all filled.
 */
#include "client/sqldriver/position_arg_query.h"

#include <algorithm>

#include <fmt/format.h>

#include "client/sqldriver/arg_text.h"
#include "client/sqldriver/query_pieces.h"

namespace quelt::client::sqldriver {

PositionArgQuery NewPositionArgQuery(std::string_view sql) {
  PositionArgQuery query;
  query.query = std::string(sql);
  const auto placeholders = FindPlaceholders(sql, PlaceholderStyle::Positional);
  query.queryPieces = CutAtPlaceholders(sql, placeholders);
  for (size_t i = 0; i < placeholders.size(); ++i) query.argPositions.push_back(2 * i + 1);
  return query;
}

void PositionArgQuery::SetArgs(const std::vector<platform::sql::Value>& values) {
  // With three placeholders and two values n is 2, so slots 1 and 3 are filled, slot 5 stays empty
  // and toSql reports "3th arg is not set".
  const size_t n = std::min(argPositions.size(), values.size());
  for (size_t i = 0; i < n; ++i) queryPieces[argPositions[i]] = argText(values[i]);
  lastArgSet = n;
}

Result<std::string> PositionArgQuery::toSql() const {
  if (lastArgSet < argPositions.size()) {
    return Fail(fmt::format("{}th arg is not set for \"{}\"", lastArgSet + 1, query));
  }
  return JoinPieces(queryPieces);
}

Result<std::string> positionArgQueryToSql(std::string_view sql,
                                          const std::vector<platform::sql::Value>& values) {
  PositionArgQuery query = NewPositionArgQuery(sql);
  query.SetArgs(values);
  return query.toSql();
}

}  // namespace quelt::client::sqldriver
