// The statements behind the editor's completion, all in one place: standard information_schema
// queries of the data source's catalog, with names written as string literals of its engine.
#pragma once

#include <string>
#include <string_view>

#include "client/quelt/config.h"
#include "platform/sqlds/driver.h"

namespace quelt::pkg::quelt {

// `text` as a string literal of `engine`: Spark's own rule (every backslash and quote escaped
// with a backslash) on "spark", quotes doubled (standard SQL) on "kavrinEngine".
std::string EngineStringLiteral(std::string_view engine, std::string_view text);

// The statement whose first column answers `question` for the data source `config` (its own
// database when the question names none):
//   SELECT schema_name FROM information_schema.schemata WHERE catalog_name = '<catalog>'
//     ORDER BY schema_name
//   SELECT table_name FROM information_schema.tables WHERE table_catalog = '<catalog>'
//     AND table_schema = '<database>' ORDER BY table_name
//   SELECT column_name FROM information_schema.columns WHERE table_catalog = '<catalog>'
//     AND table_schema = '<database>' AND table_name = '<table>' ORDER BY ordinal_position
std::string SchemaStatement(const client::quelt::Config& config,
                            const platform::sqlds::SchemaQuestion& question);

}  // namespace quelt::pkg::quelt
