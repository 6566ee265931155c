// The process entry as the host meets it: a real plug-in executable (serve_probe.cpp), started by
// a stand-in host process (the same executable in its host mode), which the test then kills.
#include "platform/plugin/serve.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "platform/plugin/socket_folder.h"
#include "proto/backend.grpc.pb.h"
#include "proto/health.grpc.pb.h"

extern char** environ;

namespace quelt::platform::plugin {
namespace {

namespace fs = std::filesystem;

// Deadlines only: the plug-in is expected within a few seconds; these are for a loaded machine.
constexpr int kStartMs = 30000;
constexpr int kExitMs = 20000;

// The next line of `fd`, waiting at most `ms` for each byte; empty on timeout or end of stream.
std::string ReadLine(int fd, int ms) {
  std::string line;
  char c;
  while (true) {
    pollfd ready{.fd = fd, .events = POLLIN};
    if (::poll(&ready, 1, ms) != 1 || ::read(fd, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line += c;
  }
}

pid_t DeadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// The stand-in host, with pipes to its standard streams, which the plug-in's output shares.
struct Host {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  int errors = -1;

  static Host Start(const fs::path& socket_parent, const std::string& mode) {
    std::vector<std::string> env_text = {
        "grafana_plugin_type=datasource", "PLUGIN_PROTOCOL_VERSIONS=2",
        "PLUGIN_UNIX_SOCKET_DIR=" + socket_parent.string(), "PROBE_HOST=" + mode};
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string binary = QUELT_SERVE_PROBE;
    char* argv[] = {binary.data(), nullptr};
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      return {};
    }
    // Only calls that are safe after fork in a threaded process until execve.
    const pid_t host = ::fork();
    if (host == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execve(argv[0], argv, env.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    return {host, in[1], out[0], err[0]};
  }

  void Close() const {
    ::close(input);
    ::close(output);
    ::close(errors);
  }
};

enum class Scenario {
  Idle,
  CallRunning,  // a query the plug-in never finishes
  // The host's thread that started the plug-in ends first: the kernel's parent-death signal
  // comes, but the host lives on, and so must the plug-in.
  StartingThreadEnds,
};

void ExpectPluginFollowsItsHost(Scenario scenario) {
  // Orphans come to the test, which can then see their exit status.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::string pattern = (fs::temp_directory_path() / "serve-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path parent = pattern;
  // Left by a plug-in process that died without tidying up.
  const fs::path stale = parent / ("probe-datasource-" + std::to_string(DeadPid()) + "-Stale0");
  fs::create_directory(stale);

  const Host host =
      Host::Start(parent, scenario == Scenario::StartingThreadEnds ? "thread" : "main");
  ASSERT_GT(host.pid, 0);
  const std::string line = ReadLine(host.output, kStartMs);
  ASSERT_TRUE(line.starts_with("1|2|unix|")) << line;
  const fs::path socket = line.substr(9, line.size() - 9 - 5);
  const fs::path folder = socket.parent_path();
  EXPECT_EQ(folder.parent_path(), parent);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(folder));
  // The folder's name carries the plug-in's pid.
  const std::string digits =
      folder.filename().string().substr(SocketFolderPrefix("probe-datasource").size());
  pid_t plugin = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), plugin);
  ASSERT_GT(plugin, 0) << folder;
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, plugin, 0));
  ASSERT_GE(exited, 0);
  auto channel = grpc::CreateChannel("unix:" + socket.string(), grpc::InsecureChannelCredentials());

  std::thread call;
  if (scenario == Scenario::CallRunning) {
    call = std::thread([channel] {
      pluginv2::QueryDataRequest request;
      request.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_uid("ds");
      request.add_queries()->set_refid("hold");
      pluginv2::QueryDataResponse response;
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
      // Ends with an error when the plug-in goes away.
      EXPECT_FALSE(pluginv2::Data::NewStub(channel)->QueryData(&context, request, &response).ok());
    });
    EXPECT_EQ(ReadLine(host.output, kStartMs), "holding");
  }
  if (scenario == Scenario::StartingThreadEnds) {
    ASSERT_EQ(::write(host.input, "\n", 1), 1);
    std::string log;
    while (log.find("Parent-death signal while the host lives on") == std::string::npos) {
      log = ReadLine(host.errors, kStartMs);
      ASSERT_FALSE(log.empty()) << "no parent-death signal";
    }
    grpc::health::v1::HealthCheckRequest request;
    grpc::health::v1::HealthCheckResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    EXPECT_TRUE(
        grpc::health::v1::Health::NewStub(channel)->Check(&context, request, &response).ok())
        << "the plug-in stopped while its host lives on";
  }

  ::kill(host.pid, SIGKILL);
  ::waitpid(host.pid, nullptr, 0);
  pollfd gone{.fd = exited, .events = POLLIN};
  EXPECT_EQ(::poll(&gone, 1, kExitMs), 1) << "the plug-in outlived its host";
  if (gone.revents != 0) {
    int status = 0;
    ASSERT_EQ(::waitpid(plugin, &status, 0), plugin);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    ::kill(plugin, SIGKILL);
    ::waitpid(plugin, nullptr, 0);
  }
  EXPECT_FALSE(fs::exists(folder));
  if (call.joinable()) call.join();
  ::close(exited);
  host.Close();
  fs::remove_all(parent);
}

TEST(ServeTest, AnIdlePluginEndsWithItsHostAndRemovesItsSocketFolder) {
  ExpectPluginFollowsItsHost(Scenario::Idle);
}

TEST(ServeTest, APluginWithACallRunningEndsWithItsHostAndRemovesItsSocketFolder) {
  ExpectPluginFollowsItsHost(Scenario::CallRunning);
}

TEST(ServeTest, OnlyTheHostsDeathEndsThePluginNotTheEndOfTheThreadThatStartedIt) {
  ExpectPluginFollowsItsHost(Scenario::StartingThreadEnds);
}

}  // namespace
}  // namespace quelt::platform::plugin
