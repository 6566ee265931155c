/*
 * Binds arguments by cutting the SQL at its placeholders, writing the text of each value into its
 * slots and joining the pieces. For named arguments namedArgQueryToSql runs NewNamedArgQuery, then
 * SetArg for each argument, then toSql; otherwise it hands the values to the positional binder.
 * Bound text is not scanned again, so an @ inside a value is not taken for a placeholder.
 */
#include "client/sqldriver/named_arg_query.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/sqldriver/arg_text.h"
#include "client/sqldriver/position_arg_query.h"
#include "client/sqldriver/query_pieces.h"

namespace quelt::client::sqldriver {

NamedArgQuery NewNamedArgQuery(std::string_view sql) {
  NamedArgQuery query;
  query.query = std::string(sql);
  const auto placeholders = FindPlaceholders(sql, PlaceholderStyle::Named);
  query.queryPieces = CutAtPlaceholders(sql, placeholders);
  for (size_t i = 0; i < placeholders.size(); ++i) {
    const std::string name(placeholders[i].name);
    // For "a = @x and b = @y or c = @x" this records slots 1 and 5 for x and slot 3 for y.
    query.argPositions[name].push_back(2 * i + 1);
    query.argSetRecord[name] = false;
  }
  return query;
}

void NamedArgQuery::SetArg(const std::string& name, const platform::sql::Value& value) {
  const auto positions = argPositions.find(name);
  if (positions == argPositions.end()) return;
  const std::string text = argText(value);
  for (size_t position : positions->second) queryPieces[position] = text;
  argSetRecord[name] = true;
}

Result<std::string> NamedArgQuery::toSql() const {
  std::vector<std::string> unset;
  // The map is ordered by name, so the message lists unset names in that order, not in the order
  // of the text.
  for (const auto& [name, set] : argSetRecord) {
    if (!set) unset.push_back(name);
  }
  if (unset.size() >= 2) {
    return Fail(fmt::format("value of [{}] are not set for \"{}\"", fmt::join(unset, ", "), query));
  }
  if (unset.size() == 1) {
    return Fail(fmt::format("value of {} is not set for \"{}\"", unset.front(), query));
  }
  return JoinPieces(queryPieces);
}

Result<std::string> namedArgQueryToSql(std::string_view sql,
                                       const std::vector<platform::sql::NamedValue>& args) {
  if (args.empty()) return std::string(sql);
  // The first argument alone decides; when it has no name, names on later arguments are dropped
  // and their values bound by position.
  if (!args.front().Name.empty()) {
    NamedArgQuery query = NewNamedArgQuery(sql);
    for (const auto& arg : args) query.SetArg(arg.Name, arg.Value);
    return query.toSql();
  }
  std::vector<platform::sql::Value> values;
  values.reserve(args.size());
  for (const auto& arg : args) values.push_back(arg.Value);
  return positionArgQueryToSql(sql, values);
}

}  // namespace quelt::client::sqldriver
