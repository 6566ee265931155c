/*
 * Reads the data source's JSON settings into a client config and a few separate options. Each
 * loader parses the text itself through ReadSettingsObject, so they can be called alone and in any
 * order, and each reports unreadable JSON in the same words. A key that is absent or null takes
 * the default or, for a required one, fails as missing. A value of the wrong type is an error and
 * is not converted. SecretsInPlainSettings is the exception: it reports no errors.
 */
#include "pkg/quelt/settings.h"

#include <limits>

#include <fmt/format.h>

#include "common/duration_text.h"
#include "common/json_reader.h"
#include "common/text.h"

namespace quelt::pkg::quelt {

using client::quelt::Config;

namespace {

constexpr const char* kParserError = "config json string parser error";

// Puts the specific cause first and the fixed text after it, separated by a colon.
Error ParserError(std::string_view reader_text) {
  return Error(fmt::format("{}: {}", reader_text, kParserError));
}

Result<nlohmann::json> ReadSettingsObject(const std::string& text) {
  auto document = ReadJson(text);
  if (!document) return Fail(ParserError(document.error().message()));
  // Valid JSON such as [] or 5 is refused here, because the loaders go on to look up keys in an
  // object.
  if (!document->is_object()) {
    return Fail(ParserError(
        fmt::format("json: cannot read {} into the settings object", JsonKind(*document))));
  }
  return document;
}

}  // namespace

Result<Config> LoadQueltConfig(const platform::plugin::DataSourceInstanceSettings& settings) {
  auto document = ReadSettingsObject(settings.JSONData);
  if (!document) return Fail(document.error());

  Config config;
  // Pairs each JSON key with the member it fills, so one loop gives all eight the same null and
  // type handling. A further string setting needs just a row here, and a check below if it is
  // required.
  const std::pair<const char*, std::string Config::*> keys[] = {
      {"region", &Config::Region},   {"projectId", &Config::ProjectId},
      {"catalog", &Config::Catalog}, {"database", &Config::Database},
      {"queue", &Config::QueueName}, {"ak", &Config::AccessKey},
      {"sk", &Config::SecretKey},    {"engine", &Config::EngineType},
  };
  for (const auto& [key, member] : keys) {
    const auto found = document->find(key);
    // Null counts as absent and leaves the member as it was, for the checks below to judge.
    if (found == document->end() || found->is_null()) continue;
    if (!found->is_string()) {
      return Fail(
          ParserError(fmt::format("json: cannot read {} into settings field \"{}\" of type string",
                                  JsonKind(*found), key)));
    }
    config.*member = found->get<std::string>();
  }

  // Both keys are read from the secure settings first, which Grafana keeps encrypted and never
  // sends to a browser; plain ones keep older data sources working.
  const std::pair<const char*, std::string Config::*> secrets[] = {{"ak", &Config::AccessKey},
                                                                   {"sk", &Config::SecretKey}};
  for (const auto& [key, member] : secrets) {
    const auto secure = settings.DecryptedSecureJSONData.find(key);
    // An empty secure value does not replace a plain one. When both are filled, the secure one
    // wins.
    if (secure != settings.DecryptedSecureJSONData.end() && !secure->second.empty()) {
      config.*member = secure->second;
    }
  }

  // These checks must follow the secure lookup, or a data source with its keys only in the secure
  // settings would be refused. Their order decides which message is shown when several values are
  // missing.
  if (config.Region.empty()) return Fail("region param should config in datasource");
  if (config.ProjectId.empty()) return Fail("projectId param should config in datasource");
  // Catalog and engine are the two optional values; an empty string gets the default just as a
  // missing key does.
  if (config.Catalog.empty()) config.Catalog = "quelt";
  if (config.Database.empty()) return Fail("database param should config in datasource");
  if (config.QueueName.empty()) return Fail("queueName param should config in datasource");
  if (config.AccessKey.empty()) return Fail("accessKey param should config in datasource");
  if (config.SecretKey.empty()) return Fail("secretKey param should config in datasource");
  if (config.EngineType.empty()) config.EngineType = "spark";
  return config;
}

Result<int64_t> LoadRowLimit(const platform::plugin::DataSourceInstanceSettings& settings) {
  auto document = ReadSettingsObject(settings.JSONData);
  if (!document) return Fail(document.error());
  const auto found = document->find("rowLimit");
  // Absent and zero differ: no key gives the default limit, while 0 is returned as 0 and means no
  // limit.
  if (found == document->end() || found->is_null()) return kDefaultRowLimit;
  // The reader keeps whole numbers from 0 up as unsigned; 1e6, 5.0 and -1 are not.
  if (found->is_number_unsigned() &&
      found->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    // The bound checked above keeps the cast exact: 9223372036854775808 is refused and does not
    // turn negative.
    return static_cast<int64_t>(found->get<uint64_t>());
  }
  return Fail("rowLimit param should be a non-negative integer (0 means no limit)");
}

// Accepts a number of seconds, a string of digits with the same meaning, or a duration with units.
// All but a blank string, which means no limit, end in from_seconds and so share one range.
Result<std::chrono::milliseconds> LoadQueryTimeout(
    const platform::plugin::DataSourceInstanceSettings& settings) {
  auto document = ReadSettingsObject(settings.JSONData);
  if (!document) return Fail(document.error());
  const auto found = document->find("queryTimeout");
  if (found == document->end() || found->is_null()) return std::chrono::milliseconds(0);
  // A day's worth of seconds times a hundred years: beyond it a deadline would overflow the clock.
  constexpr double kMaxSeconds = 100.0 * 365 * 24 * 3600;
  const auto from_seconds = [&](double seconds) -> Result<std::chrono::milliseconds> {
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
    // test must come before the cast, since converting a double too large for int64_t is
    // undefined.
    if (!(seconds >= 0 && seconds <= kMaxSeconds)) return Fail(std::string(kQueryTimeoutError));
    // Fractions of a millisecond are cut off: 0.0015 seconds gives 1 ms.
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  };
  if (found->is_number()) return from_seconds(found->get<double>());
  if (!found->is_string()) return Fail(std::string(kQueryTimeoutError));
  const std::string text = found->get<std::string>();
  // The view points into text, which therefore has to stay alive until the parsing below is done.
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return std::chrono::milliseconds(0);
  if (trimmed.find_first_not_of("0123456789.") == std::string_view::npos) {
    // Digits alone are seconds, as the number form.
    const auto parsed = ParseDuration(std::string(trimmed) + "s");
    // The character test lets through strings such as "1.2.3", which are refused here.
    if (!parsed) return Fail(std::string(kQueryTimeoutError));
    return from_seconds(std::chrono::duration<double>(*parsed).count());
  }
  const auto parsed = ParseDuration(trimmed);
  if (!parsed) return Fail(std::string(kQueryTimeoutError));
  // Going back through seconds applies the range to durations as well: "5m" becomes 300 seconds
  // and then 300,000 ms.
  return from_seconds(std::chrono::duration<double>(*parsed).count());
}

Result<bool> LoadDecimalsAsNumbers(const platform::plugin::DataSourceInstanceSettings& settings) {
  auto document = ReadSettingsObject(settings.JSONData);
  if (!document) return Fail(document.error());
  const auto found = document->find("decimalsAsNumbers");
  if (found == document->end() || found->is_null()) return false;
  // The string "true" and the number 1 are refused, not read as true.
  if (!found->is_boolean()) return Fail(std::string(kDecimalsAsNumbersError));
  return found->get<bool>();
}

Result<std::chrono::milliseconds> LoadResultReuse(
    const platform::plugin::DataSourceInstanceSettings& settings) {
  auto document = ReadSettingsObject(settings.JSONData);
  if (!document) return Fail(document.error());
  const auto found = document->find("resultReuseMinutes");
  if (found == document->end() || found->is_null()) return std::chrono::milliseconds(0);
  // A year at most: beyond it the age of a result would mean nothing.
  constexpr double kMaxMinutes = 365.0 * 24 * 60;
  // The type is tested first because reading a string as a double would throw. The range runs from
  // 0 to 525,600 minutes, both included.
  if (!found->is_number() || !(found->get<double>() >= 0 && found->get<double>() <= kMaxMinutes)) {
    return Fail(std::string(kResultReuseError));
  }
  // Fractions of a minute count: 1.5 gives 90,000 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(found->get<double>() * 60'000));
}

// Returns the names of the keys and not their values, so the result can go into a message. A plain
// key is listed even when a secure one overrides it, as the secure settings are not consulted.
std::vector<std::string> SecretsInPlainSettings(
    const platform::plugin::DataSourceInstanceSettings& settings) {
  std::vector<std::string> found;
  auto document = ReadSettingsObject(settings.JSONData);
  // Unreadable settings give an empty list; LoadQueltConfig is the one that reports them.
  if (!document) return found;
  for (const char* key : {"ak", "sk"}) {
    const auto value = document->find(key);
    if (value != document->end() && value->is_string() && !value->get<std::string>().empty()) {
      found.emplace_back(key);
    }
  }
  return found;
}

}  // namespace quelt::pkg::quelt
