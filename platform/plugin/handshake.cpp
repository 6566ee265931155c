#include "platform/plugin/handshake.h"

#include <filesystem>

#include <fmt/format.h>

#include "platform/plugin/socket_folder.h"

namespace quelt::platform::plugin {

Result<int> NegotiateProtocolVersion(const char* offered) {
  if (offered == nullptr) return kProtocolVersion;
  std::string_view rest(offered);
  while (true) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == std::to_string(kProtocolVersion)) return kProtocolVersion;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return Fail(fmt::format(
      "incompatible plug-in protocol: the host offers versions \"{}\", this plug-in speaks {}",
      offered, kProtocolVersion));
}

Result<Listener> PrivateUnixListener(const std::string& parent, std::string_view plugin_id) {
  Result<std::string> folder = MakeSocketFolder(parent, plugin_id);
  if (!folder) return Fail(folder.error());
  const std::string dir = std::move(*folder);
  Listener listener;
  listener.Network = "unix";
  listener.Address = dir + "/plugin.sock";
  listener.GrpcAddress = "unix:" + listener.Address;
  listener.cleanup = std::shared_ptr<void>(nullptr, [dir](void*) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  return listener;
}

Listener LoopbackListener() {
  Listener listener;
  listener.Network = "tcp";
  listener.Address = "127.0.0.1:0";
  listener.GrpcAddress = "127.0.0.1:0";
  return listener;
}

Listener WithPort(Listener listener, int port) {
  listener.Address = fmt::format("127.0.0.1:{}", port);
  listener.GrpcAddress = listener.Address;
  return listener;
}

std::string HandshakeLine(int version, const Listener& listener) {
  return fmt::format("{}|{}|{}|{}|grpc\n", kCoreProtocolVersion, version, listener.Network,
                     listener.Address);
}

}  // namespace quelt::platform::plugin
