/*
 * Writes one argument value as SQL text by visiting the variant, with the branch for each kind
 * picked at compile time. Strings, bytes and times are handed to the data types' own Sql, so
 * quoting and escaping are not repeated here.
 */
#include "client/sqldriver/arg_text.h"

#include <fmt/format.h>

#include "client/data/data.h"

namespace quelt::client::sqldriver {

namespace sql = platform::sql;

std::string argText(const sql::Value& value) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, sql::Null>) {
          return "NULL";
        } else if constexpr (std::is_same_v<T, double>) {
          return sql::FormatFloat(v, 64);
        } else if constexpr (std::is_same_v<T, float>) {
          return sql::FormatFloat(v, 32);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return data::StringData(v).Sql();
        } else if constexpr (std::is_same_v<T, sql::Bytes>) {
          return data::Binary(v).Sql();
        } else if constexpr (std::is_same_v<T, sql::Time>) {
          // floor goes to the earlier millisecond before 1970 as well: half a millisecond before
          // the epoch becomes -1, where a plain cast would give 0.
          return data::Timestamp(std::chrono::floor<std::chrono::milliseconds>(v.Instant)).Sql();
        } else if constexpr (std::is_same_v<T, sql::Typed>) {
          return v.Text;
        } else {
          return fmt::format("{}", v);  // the integer kinds
        }
      },
      value);
}

}  // namespace quelt::client::sqldriver
