// Macros in query text: "$__name" optionally followed by arguments in parentheses, replaced
// before the text reaches the database. The framework has its own table ("timeFilter",
// "timeFrom", "timeGroup", "timeTo", "table", "column"); a driver adapter's macros of the same
// names take their place.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/sqlds/query.h"

namespace quelt::platform::sqlds {

// The text of the bad-argument-count kind of error; a macro's error whose detail is
// BadArgumentCount is of that kind (a fault in the user's query, not in the plug-in).
inline constexpr const char* kErrorBadArgumentCount = "unexpected number of arguments";
struct BadArgumentCount {};
// The detail of the expansion's own errors (an argument list never closed, the length limit):
// faults in the user's query text too.
struct MacroSyntax {};

// "unexpected number of arguments: expected 1 argument, received <received>", of that kind.
Error BadArgumentCountError(size_t received);

// A macro's operation: the query (time range, model) and the argument texts; returns the
// replacement text or an error.
using MacroFunc = std::function<Result<std::string>(const Query&, const std::vector<std::string>&)>;
using Macros = std::map<std::string, MacroFunc, std::less<>>;

// The framework's own macros.
Macros DefaultMacros();

// `base` with the entries of `overlay` replacing or adding to it.
Macros MergeMacros(Macros base, const Macros& overlay);

// Expansion stops at the first failure; `text` is then the query text as far as it was
// expanded, and `error` says why.
struct Interpolated {
  std::string text;
  std::optional<Error> error;
};

// Replaces every macro of `macros` in the query's RawSQL. For each name (in name order) every
// "$__name" followed by a word boundary is found; its argument list runs from the first "(" to
// the matching ")" (a space before the "(" ends the macro, as does an unmatched ")"). Arguments
// are split at top-level commas, only the last is trimmed, and an empty list gives one empty
// argument. Every occurrence of the macro's exact text is replaced by its result. An argument
// list that is opened but never closed fails the expansion, as does a result that would make the
// text larger than kMaxExpandedLength.
Interpolated Interpolate(const Query& query, const Macros& macros);

inline constexpr size_t kMaxExpandedLength = 16 << 20;

}  // namespace quelt::platform::sqlds
