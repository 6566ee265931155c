#include "platform/plugin/serve.h"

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

// How often the host's id is looked at besides the kernel's signal at its death.
constexpr std::chrono::seconds kHostBeat{1};

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value;
}

// Unix socket first; loopback TCP where Unix sockets cannot be made or bound. Socket folders
// that earlier processes of this plug-in left behind (killed, or crashed) are removed first.
Result<std::pair<Listener, std::unique_ptr<PluginServer>>> Listen(const ServerOptions& options,
                                                                  hostlog::Logger& log) {
  const std::string parent = SocketParent(Env("PLUGIN_UNIX_SOCKET_DIR"));
  for (const std::string& folder : RemoveStaleSocketFolders(parent, options.PluginID)) {
    log.Debug("Removed a socket folder left by an earlier process", {"path", folder});
  }
  Result<Listener> unix_listener = PrivateUnixListener(parent, options.PluginID);
  if (unix_listener) {
    auto server = PluginServer::Start(options, unix_listener->GrpcAddress);
    if (server) return std::pair{std::move(*unix_listener), std::move(*server)};
    log.Debug("Unix socket unavailable, using TCP", {"error", server.error().message()});
  } else {
    log.Debug("Unix socket unavailable, using TCP", {"error", unix_listener.error().message()});
  }
  Listener tcp = LoopbackListener();
  auto server = PluginServer::Start(options, tcp.GrpcAddress);
  if (!server) return Fail(server.error());
  Listener bound = WithPort(std::move(tcp), (*server)->Port());
  return std::pair{std::move(bound), std::move(*server)};
}

}  // namespace

std::string BuildInfoJson(const std::string& plugin_id, const BuildInfo& build) {
  nlohmann::ordered_json info{{"time", build.TimeMs},     {"pluginID", plugin_id},
                              {"version", build.Version}, {"repo", build.Repo},
                              {"branch", build.Branch},   {"hash", build.Hash}};
  return info.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

int ServeProcess(int argc, char** argv, ServeOptions options) {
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

  auto log = hostlog::Logger::New({.level = hostlog::Level::Debug});
  Result<int> version = NegotiateProtocolVersion(Env("PLUGIN_PROTOCOL_VERSIONS"));
  if (!version) {
    log->Error(version.error().message());
    return 1;
  }

  // SIGTERM, SIGINT and the host's death are taken by a thread of their own (every thread
  // inherits the mask set here), so a stop runs as ordinary code rather than in a signal handler.
  const HostWatch watch = HostWatch::Arm();
  if (watch.HostGone()) {
    log->Error("The host process is gone", {"host", watch.Host()});
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);

  ServerOptions server_options{
      .PluginID = options.PluginID, .Factory = std::move(options.Factory), .Logger = log};
  auto listening = Listen(server_options, *log);
  if (!listening) {
    log->Error(listening.error().message());
    return 1;
  }
  auto& [listener, server] = *listening;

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

  const std::string line = HandshakeLine(*version, listener);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  log->Debug("Serving plug-in", {"pluginId", options.PluginID, "address", listener.Address});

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
  // Serving failed in a way nobody foresaw (out of memory at start, say): a logged failure,
  // not an abort.
  try {
    return ServeProcess(argc, argv, std::move(options));
  } catch (const std::exception& e) {
    hostlog::Default().Error(fmt::format("serving failed: {}", e.what()));
  } catch (...) {
    hostlog::Default().Error("serving failed");
  }
  return 1;
}

}  // namespace quelt::platform::plugin
