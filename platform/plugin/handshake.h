// The process side of the host's plug-in protocol, as the plug-in runner expects it of a plug-in
// written in any language: the magic cookie that proves the host started us, the protocol
// version agreed through PLUGIN_PROTOCOL_VERSIONS, a private listening address, and the
// handshake line on standard output ("1|2|unix|/tmp/plugin123/plugin.sock|grpc").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/plugin/socket_folder.h"

namespace quelt::platform::plugin {

inline constexpr std::string_view kMagicCookieKey = "grafana_plugin_type";
inline constexpr std::string_view kMagicCookieValue = "datasource";
inline constexpr int kCoreProtocolVersion = 1;
inline constexpr int kProtocolVersion = 2;

// Shown (with exit status 1) when the binary is run by hand rather than by the host.
inline constexpr std::string_view kNotStartedByHostNotice =
    "This binary is a plug-in of the Grafana server. It is not meant to be run directly: "
    "Grafana starts it when a data source of its type is used. Install it in Grafana's plug-in "
    "folder and restart Grafana, which will load it automatically.\n";

// The version to speak, from the value of PLUGIN_PROTOCOL_VERSIONS (a comma-separated list;
// null when the variable is not set, which means our version). Fails when the host offers
// versions but not ours.
Result<int> NegotiateProtocolVersion(const char* offered);

// Where the server listens. Network is "unix" or "tcp"; Address is the socket path or
// "127.0.0.1:PORT"; GrpcAddress is the same in gRPC's notation. Removing the listener's private
// folder, and letting its lock go, is tied to the object's lifetime.
struct Listener {
  std::string Network;
  std::string Address;
  std::string GrpcAddress;
  std::shared_ptr<void> cleanup;
};

// A Unix socket path inside a new, locked folder that only this user may enter, at `place`
// (see socket_folder.h). Fails when the folder cannot be made.
Result<Listener> PrivateUnixListener(const SocketPlace& place);
// The same under `parent`, or wherever PlaceSocketFolder puts it instead for the path to fit.
Result<Listener> PrivateUnixListener(const std::string& parent, std::string_view plugin_id);
// Loopback TCP on a port the system picks; call WithPort once it is known. The protocol allows
// it, but any local user could call a plug-in there: Serve listens on Unix sockets only.
Listener LoopbackListener();
Listener WithPort(Listener listener, int port);

// "1|2|unix|/path|grpc", newline included.
std::string HandshakeLine(int version, const Listener& listener);

// Writes `line` to `fd` in one piece. Fails with the system's reason ("Bad file descriptor" for a
// closed stream, "Broken pipe" when nobody reads it any more), or when only part of it went out:
// a host that cannot read the whole line will never call us.
Result<void> WriteHandshake(int fd, std::string_view line);

}  // namespace quelt::platform::plugin
