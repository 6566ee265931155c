// Binds positional arguments ("?") into SQL text: the i-th placeholder takes the i-th value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/sql/value.h"

namespace quelt::client::sqldriver {

struct PositionArgQuery {
  std::string query;                     // the unbound text, for error messages
  std::vector<std::string> queryPieces;  // text at even positions, slots at odd ones
  std::vector<size_t> argPositions;      // slot position of each placeholder, in order
  size_t lastArgSet = 0;                 // placeholders filled, counted from the first

  // Fills slots from the first placeholder on; values beyond the placeholders are ignored.
  void SetArgs(const std::vector<platform::sql::Value>& values);
  // The bound text, or "<n>th arg is not set for \"<query>\"" naming the first unset one.
  Result<std::string> toSql() const;
};

PositionArgQuery NewPositionArgQuery(std::string_view sql);

Result<std::string> positionArgQueryToSql(std::string_view sql,
                                          const std::vector<platform::sql::Value>& values);

}  // namespace quelt::client::sqldriver
