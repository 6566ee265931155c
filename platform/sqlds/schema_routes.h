// The completion routes of a data source: POST "schemas", "tables" and "columns" answer with a
// JSON array of names, read from the first column of a statement that the driver writes for each
// question and that runs through the data source's own handle, like a query. Answers are kept for
// a while per instance, so that an editor asking again starts no new job.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "platform/plugin/backend.h"
#include "platform/sql/db.h"
#include "platform/sqlds/driver.h"
#include "platform/sqlds/expiring_cache.h"

namespace quelt::platform::sqlds {

// Names answered by one statement.
using SchemaCache = ExpiringCache<std::vector<std::string>>;

inline constexpr std::chrono::minutes kSchemaCacheTtl{5};
inline constexpr size_t kSchemaCacheCapacity = 512;
inline constexpr const char* kErrorNoTable = "a table is required: send {\"table\": \"<name>\"}";

class SchemaRoutes {
 public:
  // The driver's statements for the data source `settings`, run on `db` within `timeout` (zero:
  // no limit).
  SchemaRoutes(std::shared_ptr<const Driver> driver, plugin::DataSourceInstanceSettings settings,
               std::shared_ptr<sql::DB> db, std::chrono::milliseconds timeout,
               SchemaCache::Now now = {});

  // The answer of `path` ("schemas", "tables" or "columns"), nullopt for any other path.
  // 200 with a JSON array; 400 (plain text) for a body that is not a JSON object of strings or a
  // column question without a table; 405 for a method other than POST; 502 (plain text, the
  // driver's message) when the statement fails.
  std::optional<plugin::CallResourceResponse> Answer(const Context& context,
                                                     const plugin::CallResourceRequest& request);

 private:
  Result<std::vector<std::string>> Run(const Context& context, const std::string& statement);

  const std::shared_ptr<const Driver> driver_;
  const plugin::DataSourceInstanceSettings settings_;
  const std::shared_ptr<sql::DB> db_;
  const std::chrono::milliseconds timeout_;
  SchemaCache cache_;
};

}  // namespace quelt::platform::sqlds
