// One Instance per data source, made on first use by the InstanceFactory and remade when the
// data source's settings (their update time) or the host's plug-in configuration change.
// Creation is serialised per data source while other data sources proceed; a failed creation is
// not kept, so the next request runs the factory again. Safe for use from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/context.h"
#include "common/result.h"
#include "platform/plugin/backend.h"
#include "platform/plugin/instance.h"

namespace quelt::platform::plugin {

class InstanceManager {
 public:
  explicit InstanceManager(InstanceFactory factory) : factory_(std::move(factory)) {}

  // The instance for the request's data source. Fails with the factory's error (marked
  // downstream unless the factory marked it), or when the request names no data source.
  Result<std::shared_ptr<Instance>> Get(const Context& context, const PluginContext& plugin);

  // Data sources are told apart by organisation and uid (by numeric id when there is no uid).
  static std::string KeyOf(const PluginContext& plugin);

 private:
  struct Slot {
    std::mutex creating;  // held while this data source's instance is made
    std::shared_ptr<Instance> instance;
    std::chrono::system_clock::time_point updated;
    std::map<std::string, std::string> host_config;
  };

  Result<std::shared_ptr<Instance>> Create(const Context& context,
                                           const DataSourceInstanceSettings& settings) const;

  const InstanceFactory factory_;
  std::mutex slots_mutex_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
};

}  // namespace quelt::platform::plugin
