/*
 * Writes the settings as a connection string and reads them back. Url escapes the values and joins
 * them in a fixed order; parseQueryString splits the text first and decodes values afterwards, so
 * an escaped "&" or "=" cannot be mistaken for structure. NewConfig then takes the known keys from
 * that map, filling in defaults or failing. A change to the escaping has to be made on both sides
 * together.
 */
#include "client/quelt/config.h"

#include <fmt/format.h>

namespace quelt::client::quelt {

namespace {
// NewConfig uses data() of these two as C strings, so they must view whole literals, which end in
// a NUL.
constexpr std::string_view kDefaultCatalog = "quelt";
constexpr std::string_view kDefaultEngine = "spark";

// The bytes that give the string its structure, and the escape character itself.
std::string escapeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      // Without this case a raw value "%26" would be written unchanged and read back as "&".
      case '%':
        out += "%25";
        break;
      case '&':
        out += "%26";
        break;
      case '=':
        out += "%3D";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescapeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    // Both digits must lie inside the value, so a trailing "%" or "%4" is copied as it is. The
    // decoded byte is not scanned again: "%2541" gives "%41", not "A".
    if (value[i] == '%' && i + 2 < value.size() && hexDigit(value[i + 1]) >= 0 &&
        hexDigit(value[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(value[i + 1]) * 16 + hexDigit(value[i + 2])));
      i += 2;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

}  // namespace

std::string Config::DefaultIfEmpty(std::string_view text, std::string_view fallback) const {
  return std::string(text.empty() ? fallback : text);
}

std::string Config::Url() const {
  return fmt::format("{}={}&{}={}&{}={}&{}={}&{}={}&{}={}&{}={}&{}={}", "region",
                     escapeValue(Region), "project", escapeValue(ProjectId), "catalog",
                     escapeValue(DefaultIfEmpty(Catalog, kDefaultCatalog)), "database",
                     escapeValue(Database), "queue", escapeValue(QueueName), "access",
                     escapeValue(AccessKey), "secret", escapeValue(SecretKey), "engine",
                     escapeValue(DefaultIfEmpty(EngineType, kDefaultEngine)));
}

std::unordered_map<std::string, std::string> parseQueryString(std::string_view text) {
  std::unordered_map<std::string, std::string> values;
  while (true) {
    const size_t end = text.find('&');
    // With no "&" left, end is npos and the piece is the rest of the text. Empty text gives one
    // empty piece, which has no "=" and adds nothing.
    const std::string_view piece = text.substr(0, end);
    // The first "=" divides the piece, so "a=b=c" is key "a" with value "b=c"; a piece without one
    // is dropped.
    if (const size_t equals = piece.find('='); equals != std::string_view::npos) {
      values.insert_or_assign(std::string(piece.substr(0, equals)),
                              unescapeValue(piece.substr(equals + 1)));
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
  // The order of this table decides which missing key is reported when several are absent.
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
    // Presence counts, not content: "catalog=" leaves the catalog empty, and the fallback serves a
    // key that is absent.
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
