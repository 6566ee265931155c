// The column converters of Quelt results: one per SQL type of the service, each deciding the
// holder a column's values are scanned into, the nullable frame field type, and the conversion.
// Built once at start-up; read-only afterwards and shared by every query.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "platform/sqlds/converter.h"

namespace quelt::pkg::converters {

// One converter as the plug-in describes it.
struct Converter {
  std::function<Result<platform::sqlds::FieldValue>(const platform::sql::Scanner&)> convert;
  platform::frames::FieldType fieldType;
  // A pattern the database type name may match instead of equalling the key.
  std::shared_ptr<const RE2> matchRegex;
  // The holder values are scanned into; the column's own when absent.
  std::optional<platform::sql::ScanType> scanType;
};

// Key to pattern, anchored at the start of the type name: ARRAY, DECIMAL, VARCHAR, CHAR, MAP,
// STRUCT.
const std::map<std::string, std::shared_ptr<const RE2>>& matchRegexes();

// Key (the exact type name) to converter: the eighteen types of the service.
const std::map<std::string, Converter>& Converters();

// The framework converter for one row of Converters.
platform::sqlds::Converter createConverter(const std::string& key, const Converter& converter);

// Every row of `converters` as a framework converter; the order carries no meaning, as no type
// name matches two rows.
std::vector<platform::sqlds::Converter> QueltConverters(
    const std::map<std::string, Converter>& converters);

// The list handed to the framework, made once.
const std::vector<platform::sqlds::Converter>& QueltComputeConverters();

}  // namespace quelt::pkg::converters
