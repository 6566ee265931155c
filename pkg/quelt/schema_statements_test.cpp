/*
 * Compares literals and whole statements with their exact expected text. The first test covers the
 * quoting rule of each engine, the second the choice of query and the database it falls back to.
 */
#include "pkg/quelt/schema_statements.h"

#include <gtest/gtest.h>

namespace quelt::pkg::quelt {
namespace {

using platform::sqlds::SchemaKind;

TEST(SchemaStatementsTest, NamesAreLiteralsOfTheEngineThatNoValueCanEnd) {
  // In the fourth case the backslash is doubled and the quote gets one of its own, so three
  // backslashes precede it and it stays inside the literal.
  const struct {
    const char* engine;
    const char* text;
    const char* literal;
  } cases[] = {
      {"spark", "demo", "'demo'"},
      {"spark", "O'Brien", R"('O\'Brien')"},
      {"spark", R"(c\)", R"('c\\')"},
      {"spark", R"(a\' OR 1=1 --)", R"('a\\\' OR 1=1 --')"},
      {"kavrinEngine", "O'Brien", "'O''Brien'"},
      {"kavrinEngine", R"(c\)", R"('c\')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EngineStringLiteral(c.engine, c.text), c.literal) << c.engine << " " << c.text;
  }
}

TEST(SchemaStatementsTest, EachQuestionAsksTheCatalogOfTheDataSource) {
  const client::quelt::Config config{.Catalog = "quelt", .Database = "demo", .EngineType = "spark"};
  // The database "x" must not show up, since schemas are listed for the whole catalog.
  EXPECT_EQ(SchemaStatement(config, {.Kind = SchemaKind::Schemas, .Database = "x"}),
            "SELECT schema_name FROM information_schema.schemata WHERE catalog_name = 'quelt' "
            "ORDER BY schema_name");
  EXPECT_EQ(SchemaStatement(config, {.Kind = SchemaKind::Tables}),
            "SELECT table_name FROM information_schema.tables WHERE table_catalog = 'quelt' "
            "AND table_schema = 'demo' ORDER BY table_name");
  // The question's own database wins over "demo". The doubled backslash is C++ escaping for a
  // single one.
  EXPECT_EQ(SchemaStatement(config, {.Kind = SchemaKind::Columns, .Database = "o'b", .Table = "t"}),
            "SELECT column_name FROM information_schema.columns WHERE table_catalog = 'quelt' "
            "AND table_schema = 'o\\'b' AND table_name = 't' ORDER BY ordinal_position");
}

}  // namespace
}  // namespace quelt::pkg::quelt
