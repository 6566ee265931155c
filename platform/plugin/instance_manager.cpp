/*
 * Finds the slot for a request's data source and returns the instance kept there, or runs the
 * factory when the slot is empty or its update time or host configuration differs. Get takes two
 * locks in turn: slots_mutex_ just long enough to find or add the slot, then the slot's own lock
 * through the check and the creation. Create turns exceptions into errors, so a throwing factory
 * leaves the slot as it was.
 */
#include "platform/plugin/instance_manager.h"

#include <fmt/format.h>

#include "common/metrics.h"

namespace quelt::platform::plugin {

namespace {

// Named as the host's own plug-ins name them.
metrics::Gauge& active_instances = metrics::Registry::Default().NewGauge(
    "plugins_active_instances", "The number of active plugin instances");
metrics::Counter& instances_created = metrics::Registry::Default().NewCounter(
    "plugins_datasource_instances_total", "The total number of data source instances created");

}  // namespace

Result<std::shared_ptr<Instance>> InstanceManager::Create(
    const Context& context, const DataSourceInstanceSettings& settings) const {
  // A factory that throws fails this creation like any other error; the next request tries again.
  try {
    return factory_(context, settings);
  } catch (const std::exception& e) {
    return Fail(PluginError(fmt::format("internal error: {}", e.what())));
  } catch (...) {
    return Fail(PluginError("internal error: unknown exception"));
  }
}

std::string InstanceManager::KeyOf(const PluginContext& plugin) {
  const DataSourceInstanceSettings& settings = *plugin.DataSourceInstanceSettings;
  // The tags keep the two forms apart: in organisation 1, uid "7" gives 1#uid:7, while id 7
  // without a uid gives 1#id:7.
  if (!settings.UID.empty()) return fmt::format("{}#uid:{}", plugin.OrgID, settings.UID);
  return fmt::format("{}#id:{}", plugin.OrgID, settings.ID);
}

Result<std::shared_ptr<Instance>> InstanceManager::Get(const Context& context,
                                                       const PluginContext& plugin) {
  if (!plugin.DataSourceInstanceSettings) {
    return Fail(PluginError("the request names no data source"));
  }
  const DataSourceInstanceSettings& settings = *plugin.DataSourceInstanceSettings;

  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(slots_mutex_);
    auto& entry = slots_[KeyOf(plugin)];
    if (!entry) entry = std::make_shared<Slot>();
    slot = entry;
  }

  std::lock_guard lock(slot->creating);
  if (slot->instance && slot->updated == settings.Updated &&
      slot->host_config == plugin.GrafanaConfig) {
    return slot->instance;
  }
  // On failure the slot is not touched: an older instance stays there with its old update time, so
  // a request with newer settings reaches the factory again.
  Result<std::shared_ptr<Instance>> made = Create(context, settings);
  if (!made) {
    if (ErrorSourceOf(made.error()) == ErrorSource::None) {
      return Fail(DownstreamError(made.error().message()));
    }
    return Fail(made.error());
  }
  if (!*made) return Fail(PluginError("the instance factory returned no instance"));
  instances_created.Inc();
  // A replacement leaves the gauge alone, since it counts filled slots; the counter above rises
  // with each instance made.
  if (!slot->instance) active_instances.Add(1);
  // Requests still running on the old instance keep it alive through their own references.
  slot->instance = *made;
  slot->updated = settings.Updated;
  slot->host_config = plugin.GrafanaConfig;
  return slot->instance;
}

}  // namespace quelt::platform::plugin
