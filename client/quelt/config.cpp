#include "client/quelt/config.h"

#include <fmt/format.h>

namespace quelt::client::quelt {

namespace {
constexpr std::string_view kDefaultCatalog = "quelt";
constexpr std::string_view kDefaultEngine = "spark";
}  // namespace

std::string Config::DefaultIfEmpty(std::string_view text, std::string_view fallback) const {
  return std::string(text.empty() ? fallback : text);
}

std::string Config::Url() const {
  return fmt::format("{}={}&{}={}&{}={}&{}={}&{}={}&{}={}&{}={}&{}={}", "region", Region, "project",
                     ProjectId, "catalog", DefaultIfEmpty(Catalog, kDefaultCatalog), "database",
                     Database, "queue", QueueName, "access", AccessKey, "secret", SecretKey,
                     "engine", DefaultIfEmpty(EngineType, kDefaultEngine));
}

std::unordered_map<std::string, std::string> parseQueryString(std::string_view text) {
  std::unordered_map<std::string, std::string> values;
  while (true) {
    const size_t end = text.find('&');
    const std::string_view piece = text.substr(0, end);
    if (const size_t equals = piece.find('='); equals != std::string_view::npos) {
      values.insert_or_assign(std::string(piece.substr(0, equals)),
                              std::string(piece.substr(equals + 1)));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return values;
}

Result<Config> NewConfig(std::string_view connection_string) {
  const auto values = parseQueryString(connection_string);
  Config config;
  struct Field {
    const char* key;
    std::string Config::*member;
    const char* fallback;  // null: the key is required
  };
  static constexpr Field kFields[] = {
      {"region", &Config::Region, nullptr},
      {"project", &Config::ProjectId, nullptr},
      {"catalog", &Config::Catalog, kDefaultCatalog.data()},
      {"database", &Config::Database, nullptr},
      {"queue", &Config::QueueName, nullptr},
      {"access", &Config::AccessKey, nullptr},
      {"secret", &Config::SecretKey, nullptr},
      {"engine", &Config::EngineType, kDefaultEngine.data()},
  };
  for (const Field& field : kFields) {
    const auto found = values.find(field.key);
    if (found != values.end()) {
      config.*field.member = found->second;
    } else if (field.fallback != nullptr) {
      config.*field.member = field.fallback;
    } else {
      return Fail(fmt::format("please define {} param in datasource", field.key));
    }
  }
  return config;
}

}  // namespace quelt::client::quelt
