/*
 * Keeps one process-wide, mutex-guarded map of drivers by name, which Register fills without ever
 * replacing an entry and Lookup reads.
 */
#include "platform/sql/driver.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

namespace quelt::platform::sql {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Driver>, std::less<>> drivers;
};

Registry& TheRegistry() {
  // Built on first use, so Register also works from static initialisers of other source files.
  static Registry registry;
  return registry;
}

}  // namespace

Result<void> Register(std::string name, std::shared_ptr<Driver> driver) {
  if (!driver) return Fail("sql: Register driver is nil");
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  if (registry.drivers.contains(name)) {
    return Fail(fmt::format("sql: Register called twice for driver {}", name));
  }
  registry.drivers.emplace(std::move(name), std::move(driver));
  return Ok();
}

std::shared_ptr<Driver> Lookup(std::string_view name) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  const auto found = registry.drivers.find(name);
  // The caller gets its own share of the driver, which outlasts the lock.
  return found == registry.drivers.end() ? nullptr : found->second;
}

}  // namespace quelt::platform::sql
