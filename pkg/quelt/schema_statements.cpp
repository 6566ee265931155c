/*
 * Builds the information_schema queries that list schemas, tables or columns for completion.
 * SchemaStatement picks the query by the kind of question and passes each name through
 * EngineStringLiteral, so a quote in a name cannot end its literal.
 */
#include "pkg/quelt/schema_statements.h"

#include <fmt/format.h>

namespace quelt::pkg::quelt {

std::string EngineStringLiteral(std::string_view engine, std::string_view text) {
  // Any engine name other than this exact one, even an empty one, gets the backslash rule.
  const bool standard = engine == "kavrinEngine";
  std::string literal = "'";
  for (const char c : text) {
    // Here a backslash is an ordinary character and stays single; escaping it would change the
    // name being looked up.
    if (standard && c == '\'') {
      literal += "''";
    } else if (!standard && (c == '\\' || c == '\'')) {
      literal += '\\';
      literal += c;
    } else {
      literal += c;
    }
  }
  literal += '\'';
  return literal;
}

std::string SchemaStatement(const client::quelt::Config& config,
                            const platform::sqlds::SchemaQuestion& question) {
  const auto literal = [&](std::string_view text) {
    return EngineStringLiteral(config.EngineType, text);
  };
  // The fallback matters for tables and columns; the schemas query uses the catalog alone.
  const std::string database = question.Database.empty() ? config.Database : question.Database;
  switch (question.Kind) {
    case platform::sqlds::SchemaKind::Schemas:
      return fmt::format(
          "SELECT schema_name FROM information_schema.schemata WHERE catalog_name = {} "
          "ORDER BY schema_name",
          literal(config.Catalog));
    case platform::sqlds::SchemaKind::Tables:
      return fmt::format(
          "SELECT table_name FROM information_schema.tables WHERE table_catalog = {} "
          "AND table_schema = {} ORDER BY table_name",
          literal(config.Catalog), literal(database));
    case platform::sqlds::SchemaKind::Columns:
      return fmt::format(
          "SELECT column_name FROM information_schema.columns WHERE table_catalog = {} "
          "AND table_schema = {} AND table_name = {} ORDER BY ordinal_position",
          literal(config.Catalog), literal(database), literal(question.Table));
  }
  // Reached only by a kind outside the three cases, which yields an empty statement.
  return {};
}

}  // namespace quelt::pkg::quelt
