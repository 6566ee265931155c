/*
 * Answers the framework's questions about one data source from its stored JSON settings. Methods
 * that take settings parse them afresh on each call, so nothing is cached and calls share no
 * state. Connect acts as the gate: it runs the config loader and the four option loaders and
 * refuses the instance if one fails. Settings and InstanceConverters have no way to report an
 * error and fall back to defaults instead. The remaining calls load the config alone and hand it
 * to the schema statements, the job client or the health check.
 */
#include "pkg/quelt/driver.h"

#include "pkg/converters/converters.h"
#include "pkg/converters/decimal_numbers.h"
#include "pkg/macros/macros.h"
#include "pkg/quelt/async_jobs.h"
#include "pkg/quelt/health_check.h"
#include "pkg/quelt/schema_statements.h"
#include "pkg/quelt/settings.h"
#include "platform/hostlog/logger.h"

namespace quelt::pkg::quelt {

namespace {

// The Config, once the row limit and the query timeout are known to be good too: Settings cannot
// fail, so a bad row limit fails the instance here.
Result<client::quelt::Config> LoadCheckedConfig(
    const platform::plugin::DataSourceInstanceSettings& settings) {
  // The first failure wins, so settings that lack a project and also have a row limit of -5 report
  // the project.
  auto config = LoadQueltConfig(settings);
  if (!config) return config;
  // The option loaders run for their errors alone. Their values are dropped here and loaded again
  // by Settings and InstanceConverters, so a new option whose getter falls back silently needs a
  // line here too.
  if (auto row_limit = LoadRowLimit(settings); !row_limit) return Fail(row_limit.error());
  if (auto timeout = LoadQueryTimeout(settings); !timeout) return Fail(timeout.error());
  if (auto decimals = LoadDecimalsAsNumbers(settings); !decimals) return Fail(decimals.error());
  if (auto reuse = LoadResultReuse(settings); !reuse) return Fail(reuse.error());
  return config;
}

}  // namespace

Result<std::shared_ptr<platform::sql::DB>> QueltDBDriver::Connect(
    const Context&, const platform::plugin::DataSourceInstanceSettings& settings,
    const std::string&) const {
  auto config = LoadCheckedConfig(settings);
  if (!config) {
    platform::hostlog::Default().Info("Creating QUELT instance error: " + config.error().message());
    return Fail(config.error());
  }
  return platform::sql::DB::Open(kDriverName, config->Url());
}

platform::sqlds::DriverSettings QueltDBDriver::Settings(
    const Context&, const platform::plugin::DataSourceInstanceSettings& settings) const {
  // Each value_or covers settings that do not load, such as the empty ones a test passes: no
  // timeout, the default row limit and no result reuse.
  return platform::sqlds::DriverSettings{
      .Timeout = LoadQueryTimeout(settings).value_or(std::chrono::milliseconds(0)),
      .FillMode = platform::frames::FillMissing{.Mode = platform::frames::FillMode::Null},
      .Retries = 0,
      .Pause = std::chrono::milliseconds(0),
      .RetryOn = {},
      .ForwardHeaders = false,
      .Errors = false,
      // Connect has refused a bad value before the framework asks for the settings.
      .RowLimit = LoadRowLimit(settings).value_or(kDefaultRowLimit),
      .ResultReuse = LoadResultReuse(settings).value_or(std::chrono::milliseconds(0)),
  };
}

platform::sqlds::Macros QueltDBDriver::Macros() const { return macros::QueltMacros(); }

std::vector<platform::sqlds::Converter> QueltDBDriver::Converters() const {
  return converters::QueltComputeConverters();
}

std::vector<platform::sqlds::Converter> QueltDBDriver::InstanceConverters(
    const platform::plugin::DataSourceInstanceSettings& settings) const {
  // A missing key and an unreadable value both count as false, which keeps decimals as strings.
  return LoadDecimalsAsNumbers(settings).value_or(false)
             ? converters::QueltDecimalNumberConverters()
             : converters::QueltComputeConverters();
}

std::optional<std::string> QueltDBDriver::SchemaStatement(
    const platform::plugin::DataSourceInstanceSettings& settings,
    const platform::sqlds::SchemaQuestion& question) const {
  auto config = LoadQueltConfig(settings);
  // The config's error text is dropped here: the caller learns only that there is no statement.
  if (!config) return std::nullopt;
  // The qualifier is needed: inside this method the bare name would find the member itself. From
  // this namespace, quelt resolves to the innermost namespace of that name, where the free
  // function lives.
  return quelt::SchemaStatement(*config, question);
}

std::shared_ptr<platform::sqlds::AsyncDB> QueltDBDriver::NewAsyncDB(
    const platform::plugin::DataSourceInstanceSettings& settings) const {
  auto config = LoadQueltConfig(settings);
  // Null means there is no async flow for this data source, and queries then take the handle that
  // Connect opened.
  if (!config) return nullptr;
  return std::make_shared<QueltJobs>(std::move(*config));
}

std::optional<platform::plugin::CheckHealthResult> QueltDBDriver::CheckHealth(
    const Context& context, const platform::plugin::DataSourceInstanceSettings& settings,
    std::chrono::milliseconds timeout) const {
  auto config = LoadQueltConfig(settings);
  // Settings that do not load become an Error result with the loader's message and empty details,
  // since no job was tried.
  if (!config) {
    return platform::plugin::CheckHealthResult{platform::plugin::HealthStatus::Error,
                                               config.error().message(), ""};
  }
  return TestDataSource(
      context, *config,
      {.QueryTimeout = timeout, .PlainSecrets = SecretsInPlainSettings(settings)});
}

}  // namespace quelt::pkg::quelt
