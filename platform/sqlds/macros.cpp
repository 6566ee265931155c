#include "platform/sqlds/macros.h"

#include <fmt/format.h>

namespace quelt::platform::sqlds {

namespace {

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string Rfc3339(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(when);
  const auto day = floor<days>(secs);
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock(secs - day);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", int(date.year()),
                     unsigned(date.month()), unsigned(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

// One found macro: its exact text and its argument texts.
struct Match {
  std::string text;
  std::vector<std::string> args;
};

std::string Trim(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::vector<std::string> SplitArguments(std::string_view text) {
  std::vector<std::string> args;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')') {
      --depth;
    } else if (text[i] == ',' && depth == 0) {
      args.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  args.push_back(Trim(text.substr(start)));
  return args;
}

// The macros named `name` in `sql`, left to right, or the error of one whose argument list is
// never closed.
Result<std::vector<Match>> FindMacros(std::string_view sql, std::string_view name) {
  const std::string token = fmt::format("$__{}", name);
  std::vector<Match> matches;
  size_t from = 0;
  while ((from = sql.find(token, from)) != std::string_view::npos) {
    const size_t start = from;
    const size_t after = start + token.size();
    from = after;
    if (after < sql.size() && IsWordChar(sql[after])) continue;  // "$__timeFromX" is another name

    int depth = 0;
    size_t args_start = std::string_view::npos;
    size_t end = std::string_view::npos;  // just after the closing parenthesis
    for (size_t i = start; i < sql.size(); ++i) {
      const char c = sql[i];
      if (c == '(') {
        if (depth++ == 0 && args_start == std::string_view::npos) args_start = i + 1;
      } else if (c == ')') {
        if (depth == 0) break;
        if (--depth == 0) {
          end = i + 1;
          break;
        }
      } else if (c == ' ' && args_start == std::string_view::npos) {
        break;
      }
    }
    if (end == std::string_view::npos) {
      if (depth > 0) {
        return Fail(
            Error(fmt::format("missing closing parenthesis after \"{}(\"", token), MacroSyntax{}));
      }
      matches.push_back({token, {""}});
      continue;
    }
    matches.push_back({std::string(sql.substr(start, end - start)),
                       SplitArguments(sql.substr(args_start, end - 1 - args_start))});
  }
  return matches;
}

// `text` with every occurrence of `from` replaced by `to`, or nullopt when the result would pass
// kMaxExpandedLength.
std::optional<std::string> ReplaceAll(const std::string& text, std::string_view from,
                                      std::string_view to) {
  size_t count = 0;
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + from.size())) {
    ++count;
  }
  if (to.size() > from.size() &&
      (to.size() - from.size()) > (kMaxExpandedLength - std::min(text.size(), kMaxExpandedLength)) /
                                      std::max<size_t>(count, 1)) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() + count * to.size());
  size_t last = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, last)) {
    out.append(text, last, at - last);
    out.append(to);
    last = at + from.size();
  }
  out.append(text, last);
  return out;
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
         return fmt::format("{} >= '{}' AND {} <= '{}'", args[0], Rfc3339(q.TimeRange.From),
                            args[0], Rfc3339(q.TimeRange.To));
       }},
      {"timeFrom",
       [](const Query& q, const std::vector<std::string>& args) -> Result<std::string> {
         if (args.size() != 1) return Fail(BadArgumentCountError(args.size()));
         return fmt::format("{} >= '{}'", args[0], Rfc3339(q.TimeRange.From));
       }},
      {"timeTo",
       [](const Query& q, const std::vector<std::string>& args) -> Result<std::string> {
         if (args.size() != 1) return Fail(BadArgumentCountError(args.size()));
         return fmt::format("{} <= '{}'", args[0], Rfc3339(q.TimeRange.To));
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
  std::string sql = query.RawSQL;
  for (const auto& [name, macro] : macros) {
    auto matches = FindMacros(sql, name);
    if (!matches) return {std::move(sql), matches.error()};
    for (const Match& match : *matches) {
      auto replacement = macro(query.WithSQL(sql), match.args);
      if (!replacement) return {std::move(sql), replacement.error()};
      auto replaced = ReplaceAll(sql, match.text, *replacement);
      if (!replaced) {
        return {std::move(sql),
                Error(fmt::format("expanding \"{}\" makes the query longer than {} bytes",
                                  fmt::format("$__{}", name), kMaxExpandedLength),
                      MacroSyntax{})};
      }
      sql = std::move(*replaced);
    }
  }
  return {std::move(sql), std::nullopt};
}

}  // namespace quelt::platform::sqlds
