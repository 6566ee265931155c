// The process entry of a data-source plug-in: answers the -buildinfo and -version switches,
// refuses to run when the host did not start it, and otherwise serves the host protocol until
// the host stops it (its Shutdown call, SIGTERM or SIGINT).
//
// Usage, as the whole of main():
//   return quelt::platform::plugin::Serve(argc, argv, {.PluginID = "my-datasource",
//                                                      .Factory = NewInstance,
//                                                      .Build = {.Version = "1.0.0"}});
#pragma once

#include <cstdint>
#include <string>

#include "platform/plugin/instance.h"

namespace quelt::platform::plugin {

struct BuildInfo {
  std::string Version;
  std::string Repo;
  std::string Branch;
  std::string Hash;
  int64_t TimeMs = 0;  // build time, milliseconds since the epoch
};

struct ServeOptions {
  std::string PluginID;
  InstanceFactory Factory;
  BuildInfo Build;
};

// {"time":..,"pluginID":"..","version":"..","repo":"..","branch":"..","hash":".."}
std::string BuildInfoJson(const std::string& plugin_id, const BuildInfo& build);

// Returns the process's exit status: 0 after a switch or a clean stop; 1 when the host did not
// start us or serving failed (the reason logged at Error level); 2 for an unknown switch.
int Serve(int argc, char** argv, ServeOptions options);

}  // namespace quelt::platform::plugin
