#include "platform/plugin/serve.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/hostlog/logger.h"
#include "platform/plugin/handshake.h"
#include "platform/plugin/server.h"

namespace quelt::platform::plugin {

namespace {

constexpr std::string_view kUsage =
    "Usage of {}:\n"
    "  -buildinfo\n"
    "    \tprint build info and exit\n"
    "  -version\n"
    "    \tprint version and exit\n";

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value;
}

// Unix socket first; loopback TCP where Unix sockets cannot be made or bound.
Result<std::pair<Listener, std::unique_ptr<PluginServer>>> Listen(const ServerOptions& options,
                                                                  hostlog::Logger& log) {
  const char* socket_dir = Env("PLUGIN_UNIX_SOCKET_DIR");
  Result<Listener> unix_listener = PrivateUnixListener(socket_dir ? socket_dir : "");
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

int Serve(int argc, char** argv, ServeOptions options) {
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

  // SIGTERM and SIGINT are taken by a thread of their own (every thread inherits the mask set
  // here), so a stop runs as ordinary code rather than in a signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  ServerOptions server_options{
      .PluginID = options.PluginID, .Factory = std::move(options.Factory), .Logger = log};
  auto listening = Listen(server_options, *log);
  if (!listening) {
    log->Error(listening.error().message());
    return 1;
  }
  auto& [listener, server] = *listening;

  std::thread([stop_signals, srv = server.get()] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    srv->RequestStop();
  }).detach();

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

}  // namespace quelt::platform::plugin
