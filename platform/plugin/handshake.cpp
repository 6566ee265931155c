/*
 * Prepares what a plug-in process tells its host: an agreed protocol version, a listening address
 * and the line that carries both. A Unix listener is complete once returned, whereas a loopback
 * one names port 0 until WithPort puts in the real port, so HandshakeLine must come after that.
 * WriteHandshake then sends the line.
 */
#include "platform/plugin/handshake.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/plugin/socket_folder.h"

namespace quelt::platform::plugin {

Result<int> NegotiateProtocolVersion(const char* offered) {
  // Unset differs from empty: "" yields one empty item, matches nothing and fails.
  if (offered == nullptr) return kProtocolVersion;
  std::string_view rest(offered);
  while (true) {
    // For "1, 2" the first pass sees "1"; the second trims " 2" to "2" and matches. With no comma
    // left, npos makes substr take the rest.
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

Result<Listener> PrivateUnixListener(const SocketPlace& place) {
  Result<SocketFolder> folder = MakeSocketFolder(place);
  if (!folder) return Fail(folder.error());
  Listener listener;
  listener.Network = "unix";
  // Read before the folder is moved into cleanup below.
  listener.Address = folder->SocketPath();
  listener.GrpcAddress = "unix:" + listener.Address;
  listener.cleanup = std::make_shared<SocketFolder>(std::move(*folder));
  return listener;
}

Result<Listener> PrivateUnixListener(const std::string& parent, std::string_view plugin_id) {
  Result<SocketPlace> place = PlaceSocketFolder(parent, plugin_id);
  if (!place) return Fail(place.error());
  return PrivateUnixListener(*place);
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

Result<void> WriteHandshake(int fd, std::string_view line) {
  ssize_t written;
  // Repeats the write only when a signal interrupted it before any byte went out; a short count
  // leaves the loop and fails below.
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return Fail(std::strerror(errno));
  if (static_cast<size_t>(written) != line.size()) {
    return Fail(fmt::format("only {} of its {} bytes were written", written, line.size()));
  }
  return Ok();
}

}  // namespace quelt::platform::plugin
