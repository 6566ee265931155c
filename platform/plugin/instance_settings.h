// What the host tells a plug-in about one configured data source.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace quelt::platform::plugin {

struct DataSourceInstanceSettings {
  int64_t ID = 0;
  std::string UID;
  std::string Name;
  std::string URL;
  std::string User;
  std::string Database;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  // The plain settings as the host stored them: JSON text.
  std::string JSONData;
  // The secure settings, decrypted by the host. Secrets: never log them.
  std::map<std::string, std::string> DecryptedSecureJSONData;
  std::chrono::system_clock::time_point Updated;
  std::string APIVersion;
};

}  // namespace quelt::platform::plugin
