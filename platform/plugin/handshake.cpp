#include "platform/plugin/handshake.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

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

Result<Listener> PrivateUnixListener(const std::string& parent) {
  std::string base = parent;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp && *tmp ? tmp : "/tmp";
  }
  std::string pattern = base + "/plugin";
  pattern += "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp makes the folder with mode 0700: only this user may reach the socket inside.
  if (::mkdtemp(buffer.data()) == nullptr) {
    return Fail(fmt::format("could not make a folder for the plug-in socket under {}: {}", base,
                            std::strerror(errno)));
  }
  const std::string dir(buffer.data());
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
