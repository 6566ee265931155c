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

namespace quelt::platform::sqlds {

// Names answered by one statement, kept until they are `ttl` old, at most `capacity` answers
// (the oldest goes first). Safe to use from many threads.
class SchemaCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  SchemaCache(std::chrono::milliseconds ttl, size_t capacity, Now now = {});

  std::optional<std::vector<std::string>> Get(const std::string& key);
  void Put(const std::string& key, std::vector<std::string> names);

 private:
  struct Entry {
    std::vector<std::string> names;
    Clock::time_point stored;
    std::list<std::string>::iterator age;
  };

  const std::chrono::milliseconds ttl_;
  const size_t capacity_;
  const Now now_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::list<std::string> by_age_;  // oldest first
};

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
