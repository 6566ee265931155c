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

// Replaces every macro of `macros` in the query's RawSQL, in one pass from left to right. A macro
// is "$__name" followed by a word boundary (names are words: letters, digits, underscores). Its
// argument list runs from the first "(" after the name to the matching ")"; a space or a ")"
// before that "(" ends the macro at its name. Arguments are split at the commas of the list's own
// level, only the last is trimmed, and an empty list (or none) gives one empty argument. Macros
// inside an argument list are expanded first, so the macro around them receives their results;
// a macro's result is never scanned for macros again, and each macro sees the query as it came.
//
// Fails before any macro runs, with the text unchanged, when an argument list is never closed.
// A macro's own error stops the expansion: the macros to its left are then expanded and the rest
// of the text is as written. Fails as well when the text would grow past kMaxExpandedLength, or
// when nested macros would produce more than four times that much text in all.
Interpolated Interpolate(const Query& query, const Macros& macros);

inline constexpr size_t kMaxExpandedLength = 16 << 20;

}  // namespace quelt::platform::sqlds
