// The process entry as the host meets it: a real plug-in executable (serve_probe.cpp) started by
// a stand-in host process, which the test then kills.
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

extern char** environ;

namespace quelt::platform::plugin {
namespace {

namespace fs = std::filesystem;

// Deadlines only: the plug-in is expected within a few seconds; these are for a loaded machine.
constexpr int kHandshakeMs = 30000;
constexpr int kExitMs = 20000;

// The next line of `fd`, waiting at most `ms` for it; empty on timeout or end of stream.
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

// A stand-in host that starts the plug-in with the runner's environment and then idles until it
// is killed. The plug-in's standard output is the returned pipe.
struct Host {
  pid_t pid = -1;
  int output = -1;

  static Host Start(const fs::path& socket_parent) {
    std::vector<std::string> env_text = {"grafana_plugin_type=datasource",
                                         "PLUGIN_PROTOCOL_VERSIONS=2",
                                         "PLUGIN_UNIX_SOCKET_DIR=" + socket_parent.string()};
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string binary = QUELT_SERVE_PROBE;
    char* argv[] = {binary.data(), nullptr};
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return {};
    // Only calls that are safe after fork in a threaded process from here on.
    const pid_t host = ::fork();
    if (host == 0) {
      if (::fork() == 0) {
        ::dup2(pipe[1], STDOUT_FILENO);
        ::execve(argv[0], argv, env.data());
        ::_exit(127);
      }
      while (true) ::pause();
    }
    ::close(pipe[1]);
    return {host, pipe[0]};
  }
};

// Runs a plug-in under a host, optionally with a query it never finishes, kills the host and
// checks the plug-in's exit and its socket folder.
void ExpectPluginFollowsItsHost(bool with_call_running) {
  // Orphans come to the test, which can then see their exit status.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::string pattern = (fs::temp_directory_path() / "serve-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path parent = pattern;
  // Left by a plug-in process that died without tidying up.
  const fs::path stale = parent / ("probe-datasource-" + std::to_string(DeadPid()) + "-Stale0");
  fs::create_directory(stale);

  Host host = Host::Start(parent);
  ASSERT_GT(host.pid, 0);
  const std::string line = ReadLine(host.output, kHandshakeMs);
  ASSERT_TRUE(line.starts_with("1|2|unix|")) << line;
  const fs::path socket = line.substr(9, line.size() - 9 - 5);
  const fs::path folder = socket.parent_path();
  EXPECT_EQ(folder.parent_path(), parent);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(folder));
  // The folder's name carries the plug-in's pid.
  const std::string name = folder.filename();
  const std::string digits = name.substr(SocketFolderPrefix("probe-datasource").size());
  pid_t plugin = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), plugin);
  ASSERT_GT(plugin, 0) << name;
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, plugin, 0));
  ASSERT_GE(exited, 0);

  std::thread call;
  if (with_call_running) {
    auto channel =
        grpc::CreateChannel("unix:" + socket.string(), grpc::InsecureChannelCredentials());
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
    EXPECT_EQ(ReadLine(host.output, kHandshakeMs), "holding");
  }

  ::kill(host.pid, SIGKILL);
  ::waitpid(host.pid, nullptr, 0);
  pollfd gone{.fd = exited, .events = POLLIN};
  EXPECT_EQ(::poll(&gone, 1, kExitMs), 1) << "the plug-in outlived its host";
  int status = 0;
  if (gone.revents != 0) {
    ASSERT_EQ(::waitpid(plugin, &status, 0), plugin);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    ::kill(plugin, SIGKILL);
    ::waitpid(plugin, nullptr, 0);
  }
  EXPECT_FALSE(fs::exists(folder));
  if (call.joinable()) call.join();
  ::close(exited);
  ::close(host.output);
  fs::remove_all(parent);
}

TEST(ServeTest, AnIdlePluginEndsWithItsHostAndRemovesItsSocketFolder) {
  ExpectPluginFollowsItsHost(false);
}

TEST(ServeTest, APluginWithACallRunningEndsWithItsHostAndRemovesItsSocketFolder) {
  ExpectPluginFollowsItsHost(true);
}

}  // namespace
}  // namespace quelt::platform::plugin
