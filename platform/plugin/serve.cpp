#include "platform/plugin/serve.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/hostlog/logger.h"
#include "platform/plugin/handshake.h"
#include "platform/plugin/host_watch.h"
#include "platform/plugin/server.h"
#include "platform/plugin/socket_folder.h"

namespace quelt::platform::plugin {

namespace {

constexpr std::string_view kUsage =
    "Usage of {}:\n"
    "  -buildinfo\n"
    "    \tprint build info and exit\n"
    "  -version\n"
    "    \tprint version and exit\n";

constexpr std::string_view kHandshakeFailed = "Could not write the handshake line, stopping";

// How often the host's id is looked at besides the kernel's signal at its death.
constexpr std::chrono::seconds kHostBeat{1};

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value;
}

// A Unix socket in a private folder, and nothing else: on loopback TCP any local user could call
// the plug-in. Socket folders that earlier processes of this plug-in left behind (killed, or
// crashed) are removed first.
Result<std::pair<Listener, std::unique_ptr<PluginServer>>> Listen(const ServerOptions& options,
                                                                  hostlog::Logger& log) {
  const std::string configured = SocketParent(Env("PLUGIN_UNIX_SOCKET_DIR"));
  Result<SocketPlace> place = PlaceSocketFolder(configured, options.PluginID);
  if (!place) return Fail(place.error());
  if (place->fallback) {
    log.Warn("The socket path would be too long under the socket folder's parent, using another",
             {"configured", configured, "parent", place->parent});
  }
  for (const std::string& folder : RemoveStaleSocketFolders(place->parent, options.PluginID)) {
    log.Debug("Removed a socket folder left by an earlier process", {"path", folder});
  }
  Result<Listener> listener = PrivateUnixListener(*place);
  if (!listener) return Fail(listener.error());
  auto server = PluginServer::Start(options, listener->GrpcAddress);
  if (!server) return Fail(server.error());
  return std::pair{std::move(*listener), std::move(*server)};
}

// A standard stream handed over closed leaves its number to the next file we open: the
// handshake would go into our lock file, log lines into a caller's socket. Each closed one is
// given /dev/null instead. Returns whether standard output was open.
bool HoldStandardStreams() {
  const bool stdout_open = ::fcntl(STDOUT_FILENO, F_GETFD) != -1;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  return stdout_open;
}

}  // namespace

std::string BuildInfoJson(const std::string& plugin_id, const BuildInfo& build) {
  nlohmann::ordered_json info{{"time", build.TimeMs},     {"pluginID", plugin_id},
                              {"version", build.Version}, {"repo", build.Repo},
                              {"branch", build.Branch},   {"hash", build.Hash}};
  return info.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

int ServeProcess(pid_t host, int argc, char** argv, ServeOptions options) {
  const char* program = argc > 0 ? argv[0] : "plugin";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg.starts_with("--")) arg.remove_prefix(1);
    if (arg == "-buildinfo") {
      std::printf("%s\n", BuildInfoJson(options.PluginID, options.Build).c_str());
      return 0;
    }
    if (arg == "-version") {
      std::printf("%s\n", options.Build.Version.c_str());
      return 0;
    }
    if (arg == "-h" || arg == "-help") {
      std::fputs(fmt::format(kUsage, program).c_str(), stderr);
      return 0;
    }
    std::fputs(fmt::format("flag provided but not defined: {}\n", argv[i]).c_str(), stderr);
    std::fputs(fmt::format(kUsage, program).c_str(), stderr);
    return 2;
  }

  const char* cookie = Env(std::string(kMagicCookieKey).c_str());
  if (cookie == nullptr || std::string_view(cookie) != kMagicCookieValue) {
    std::fputs(std::string(kNotStartedByHostNotice).c_str(), stderr);
    return 1;
  }

  const bool stdout_open = HoldStandardStreams();
  auto log = hostlog::Logger::New({.level = hostlog::Level::Debug});
  Result<int> version = NegotiateProtocolVersion(Env("PLUGIN_PROTOCOL_VERSIONS"));
  if (!version) {
    log->Error(version.error().message());
    return 1;
  }
  if (!stdout_open) {
    log->Error(kHandshakeFailed, {"error", "standard output is closed"});
    return 1;
  }

  // SIGTERM, SIGINT and the host's death are taken by a thread of their own (every thread
  // inherits the mask set here), so a stop runs as ordinary code rather than in a signal handler.
  const HostWatch watch = HostWatch::Arm(host);
  if (watch.OrphanedAtStart()) {
    log->Error("The host process was gone before the plug-in started, stopping");
    return 1;
  }
  if (watch.HostGone()) {
    log->Error("The host process is gone, stopping", {"host", watch.Host()});
    return 1;
  }
  // A host gone from the other end of standard output shows as EPIPE on the handshake.
  std::signal(SIGPIPE, SIG_IGN);

  ServerOptions server_options{
      .PluginID = options.PluginID, .Factory = std::move(options.Factory), .Logger = log};
  auto listening = Listen(server_options, *log);
  if (!listening) {
    log->Error(listening.error().message());
    return 1;
  }
  auto& [listener, server] = *listening;

  // Before the stop watch starts: returning here must leave no thread behind that uses the
  // server. Signals that come meanwhile wait for the watch.
  if (Result<void> written = WriteHandshake(STDOUT_FILENO, HandshakeLine(*version, listener));
      !written) {
    log->Error(kHandshakeFailed, {"error", written.error().message()});
    return 1;
  }
  log->Debug("Serving plug-in", {"pluginId", options.PluginID, "address", listener.Address});

  try {
    std::thread([watch, log, srv = server.get()] {
      HostWatch::Reason reason;
      while ((reason = watch.Wait(kHostBeat)) == HostWatch::Reason::HostLivesOn) {
        // The host's thread that started us has ended, not the host.
        log->Debug("Parent-death signal while the host lives on", {"host", watch.Host()});
      }
      if (reason == HostWatch::Reason::HostGone) {
        log->Warn("The host process is gone, stopping", {"host", watch.Host()});
      }
      srv->RequestStop();
    }).detach();
  } catch (const std::system_error& e) {
    log->Error(fmt::format("could not start the stop watch: {}", e.what()));
    return 1;
  }

  if (!server->Wait()) {
    log->Warn("Stopped with calls still running");
    std::fflush(stderr);
    listener.cleanup.reset();
    // Calls still blocked on remote work would keep the process alive; end it as the host asked.
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

int Serve(int argc, char** argv, ServeOptions options) {
  // Before anything else: the later this is taken, the likelier a host that died meanwhile
  // leaves us with init, or a reaper, in its place, which would look like a host.
  const pid_t host = ::getppid();
  // Serving failed in a way nobody foresaw (out of memory at start, say): a logged failure,
  // not an abort.
  try {
    return ServeProcess(host, argc, argv, std::move(options));
  } catch (const std::exception& e) {
    hostlog::Default().Error(fmt::format("serving failed: {}", e.what()));
  } catch (...) {
    hostlog::Default().Error("serving failed");
  }
  return 1;
}

}  // namespace quelt::platform::plugin
