// Binds named arguments ("@name") into SQL text, or positional ones when the arguments carry no
// names. Every occurrence of a name takes that argument's value.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/sql/value.h"

namespace quelt::client::sqldriver {

struct NamedArgQuery {
  std::string query;                                        // the unbound text, for error messages
  std::vector<std::string> queryPieces;                     // text at even positions, slots at odd
  std::map<std::string, std::vector<size_t>> argPositions;  // name -> its slot positions
  std::map<std::string, bool> argSetRecord;                 // name -> whether a value was set

  // Writes the value into every slot of `name`; a name the text lacks changes nothing.
  void SetArg(const std::string& name, const platform::sql::Value& value);
  // The bound text, or an error naming the names left without a value.
  Result<std::string> toSql() const;
};

NamedArgQuery NewNamedArgQuery(std::string_view sql);

// With no arguments the text is returned unscanned; named binding when the first argument has a
// name, positional binding of all values otherwise.
Result<std::string> namedArgQueryToSql(std::string_view sql,
                                       const std::vector<platform::sql::NamedValue>& args);

}  // namespace quelt::client::sqldriver
