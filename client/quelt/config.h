// The eight connection settings of one data source and their connection-string form: the
// plug-in writes the string with Url, the SQL driver reads it back with NewConfig. In values,
// "%", "&" and "=" are written as "%25", "%26" and "%3D", so every value reads back exactly;
// values without them are written as they are.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

namespace quelt::client::quelt {

struct Config {
  std::string Region;
  std::string ProjectId;
  std::string Catalog;
  std::string Database;
  std::string QueueName;
  std::string AccessKey;
  std::string SecretKey;
  std::string EngineType;

  // "region=..&project=..&catalog=..&database=..&queue=..&access=..&secret=..&engine=..", with
  // "quelt" for an empty catalog and "spark" for an empty engine, each value escaped. Holds the
  // secret key: never log it.
  std::string Url() const;

  // `text` when non-empty, else `fallback`.
  std::string DefaultIfEmpty(std::string_view text, std::string_view fallback) const;

  bool operator==(const Config&) const = default;
};

// Reads a connection string; fails naming the first required key that is absent.
Result<Config> NewConfig(std::string_view connection_string);

// Key to value of every "key=value" piece between "&"s; the last of a repeated key wins. Keys
// are taken as they are; in values every "%" with two hexadecimal digits stands for that byte
// (any other "%" stays as it is).
std::unordered_map<std::string, std::string> parseQueryString(std::string_view connection_string);

}  // namespace quelt::client::quelt
