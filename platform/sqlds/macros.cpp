#include "platform/sqlds/macros.h"

#include <fmt/format.h>

#include "common/text.h"
#include "common/time_text.h"

namespace quelt::platform::sqlds {

namespace {

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Nested macros feed their results into the arguments of the macros around them; this bounds
// all the text they produce together, so deep nesting cannot cost more than a few passes over
// the longest query.
constexpr size_t kMaxMacroOutput = 4 * kMaxExpandedLength;

// One mark of the expansion plan, in text order: a macro without an argument list, the opening
// of one with a list, a comma between two of its arguments, or its closing parenthesis.
struct Mark {
  enum Kind : uint8_t { kBare, kOpen, kComma, kClose };
  Kind kind;
  size_t at;                                  // the "$" of a macro, or the comma or parenthesis
  size_t resume;                              // where the query text goes on after the mark
  const Macros::value_type* macro = nullptr;  // kBare and kOpen
};

std::string Token(const Macros::value_type& macro) { return fmt::format("$__{}", macro.first); }

// Finds every macro of `macros` in `sql` in one left-to-right pass. A macro's argument list runs
// from the first "(" after its name to the matching ")", unless a space or a ")" comes first;
// macros inside an argument list are marked too. Fails when an argument list is never closed.
Result<std::vector<Mark>> Plan(std::string_view sql, const Macros& macros) {
  std::vector<Mark> marks;
  struct Open {
    const Macros::value_type* macro;
    int depth;  // parentheses open inside the macro, its own included
  };
  std::vector<Open> open;
  // The first space or parenthesis at or after the last name's end: what decides whether an
  // argument list follows. Names only move forward, so one search serves all of them.
  size_t stop = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (!open.empty()) {
      int& depth = open.back().depth;
      if (c == '(') {
        ++depth;
        continue;
      }
      if (c == ')') {
        if (--depth == 0) {
          marks.push_back({Mark::kClose, i, i + 1});
          open.pop_back();
        }
        continue;
      }
      if (c == ',' && depth == 1) {
        marks.push_back({Mark::kComma, i, i + 1});
        continue;
      }
    }
    if (c != '$' || sql.compare(i, 3, "$__") != 0) continue;
    size_t name_end = i + 3;
    while (name_end < sql.size() && IsWordChar(sql[name_end])) ++name_end;
    const auto found = macros.find(sql.substr(i + 3, name_end - i - 3));
    if (found == macros.end()) {
      i = name_end - 1;
      continue;
    }
    if (stop < name_end) stop = sql.find_first_of(" ()", name_end);
    if (stop == std::string_view::npos || sql[stop] != '(') {
      marks.push_back({Mark::kBare, i, name_end, &*found});
      i = name_end - 1;
      continue;
    }
    marks.push_back({Mark::kOpen, i, stop + 1, &*found});
    open.push_back({&*found, 1});
    i = stop;
  }
  if (!open.empty()) {
    return Fail(
        Error(fmt::format("missing closing parenthesis after \"{}(\"", Token(*open.front().macro)),
              MacroSyntax{}));
  }
  return marks;
}

// The argument texts of a macro whose list, with inner macros expanded, is `text` and whose
// top-level commas stood at `splits`: only the last one is trimmed.
std::vector<std::string> Arguments(std::string_view text, const std::vector<size_t>& splits) {
  std::vector<std::string> args;
  args.reserve(splits.size() + 1);
  size_t start = 0;
  for (size_t split : splits) {
    args.emplace_back(text.substr(start, split - start));
    start = split;
  }
  args.emplace_back(TrimSpace(text.substr(start)));
  return args;
}

}  // namespace

Error BadArgumentCountError(size_t received) {
  return Error(
      fmt::format("{}: expected 1 argument, received {}", kErrorBadArgumentCount, received),
      BadArgumentCount{});
}

Macros DefaultMacros() {
  return {
      {"timeFilter",
       [](const Query& q, const std::vector<std::string>& args) -> Result<std::string> {
         if (args.size() != 1) return Fail(BadArgumentCountError(args.size()));
         return fmt::format("{} >= '{}' AND {} <= '{}'", args[0],
                            FormatRfc3339Seconds(q.TimeRange.From), args[0],
                            FormatRfc3339Seconds(q.TimeRange.To));
       }},
      {"timeFrom",
       [](const Query& q, const std::vector<std::string>& args) -> Result<std::string> {
         if (args.size() != 1) return Fail(BadArgumentCountError(args.size()));
         return fmt::format("{} >= '{}'", args[0], FormatRfc3339Seconds(q.TimeRange.From));
       }},
      {"timeTo",
       [](const Query& q, const std::vector<std::string>& args) -> Result<std::string> {
         if (args.size() != 1) return Fail(BadArgumentCountError(args.size()));
         return fmt::format("{} <= '{}'", args[0], FormatRfc3339Seconds(q.TimeRange.To));
       }},
      {"timeGroup",
       [](const Query&, const std::vector<std::string>& args) -> Result<std::string> {
         if (args.size() != 2) return Fail(BadArgumentCountError(args.size()));
         return fmt::format("datepart(year, {0}), datepart(month, {0}), datepart(day, {0})",
                            args[0]);
       }},
      {"table",
       [](const Query& q, const std::vector<std::string>&) -> Result<std::string> {
         return q.Table;
       }},
      {"column",
       [](const Query& q, const std::vector<std::string>&) -> Result<std::string> {
         return q.Column;
       }},
  };
}

Macros MergeMacros(Macros base, const Macros& overlay) {
  for (const auto& [name, macro] : overlay) base.insert_or_assign(name, macro);
  return base;
}

Interpolated Interpolate(const Query& query, const Macros& macros) {
  const std::string_view sql = query.RawSQL;
  auto marks = Plan(sql, macros);
  if (!marks) return {query.RawSQL, marks.error()};

  // An open argument list: its text so far, with the macros inside it expanded, and where its
  // top-level commas stood.
  struct List {
    const Macros::value_type* macro;
    size_t at;
    std::string text;
    std::vector<size_t> splits;
  };
  std::string out;
  std::vector<List> lists;
  size_t cursor = 0;    // the query text before it is in `out` or a list
  size_t held = 0;      // bytes in `out` and every open list
  size_t produced = 0;  // bytes of every macro's result
  auto sink = [&]() -> std::string& { return lists.empty() ? out : lists.back().text; };
  auto copy_to = [&](size_t end) {
    sink().append(sql, cursor, end - cursor);
    held += end - cursor;
  };
  // The query as far as it was expanded: the macros before the failing one (or before the
  // outermost list around it) are expanded, the rest is as written.
  auto failed = [&](size_t at, Error error) -> Interpolated {
    const size_t from = lists.empty() ? at : lists.front().at;
    out.append(sql, from);
    return {std::move(out), std::move(error)};
  };
  // Runs one macro and puts its result where its text stood.
  auto expand = [&](const Macros::value_type& macro, size_t resume,
                    const std::vector<std::string>& args) -> std::optional<Error> {
    auto result = macro.second(query, args);
    if (!result) return result.error();
    produced += result->size();
    if (held + result->size() + (sql.size() - resume) > kMaxExpandedLength) {
      return Error(fmt::format("expanding \"{}\" makes the query longer than {} bytes",
                               Token(macro), kMaxExpandedLength),
                   MacroSyntax{});
    }
    if (produced > kMaxMacroOutput) {
      return Error(fmt::format("expanding \"{}\" produces more than {} bytes of macro text",
                               Token(macro), kMaxMacroOutput),
                   MacroSyntax{});
    }
    sink() += *result;
    held += result->size();
    return std::nullopt;
  };

  for (const Mark& mark : *marks) {
    copy_to(mark.at);
    cursor = mark.resume;
    switch (mark.kind) {
      case Mark::kBare:
        if (auto error = expand(*mark.macro, mark.resume, {""})) {
          return failed(mark.at, std::move(*error));
        }
        break;
      case Mark::kOpen:
        lists.push_back({mark.macro, mark.at, "", {}});
        break;
      case Mark::kComma:
        lists.back().splits.push_back(lists.back().text.size());
        break;
      case Mark::kClose: {
        List list = std::move(lists.back());
        const std::vector<std::string> args = Arguments(list.text, list.splits);
        held -= list.text.size();
        lists.pop_back();
        if (auto error = expand(*list.macro, mark.resume, args)) {
          return failed(list.at, std::move(*error));
        }
        break;
      }
    }
  }
  copy_to(sql.size());
  return {std::move(out), std::nullopt};
}

}  // namespace quelt::platform::sqlds
