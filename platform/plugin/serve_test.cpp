// The process entry as the host meets it: a real plug-in executable
// (testing/serve_probe/serve_probe.cpp), started by a stand-in host process (the same executable
// in one of its host modes), which the test then kills.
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
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

fs::path TemporaryFolder() {
  std::string pattern = (fs::temp_directory_path() / "serve-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// The socket path in a handshake line "1|2|unix|PATH|grpc".
fs::path SocketOf(const std::string& line) { return line.substr(9, line.size() - 9 - 5); }

// The first line at error level on `fd`, as JSON; null when none comes.
nlohmann::json ErrorLine(int fd, int ms) {
  while (true) {
    const std::string line = ReadLine(fd, ms);
    if (line.empty()) return nullptr;
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.value("@level", "") == "error") return parsed;
  }
}

bool Healthy(const fs::path& socket) {
  auto channel = grpc::CreateChannel("unix:" + socket.string(), grpc::InsecureChannelCredentials());
  grpc::health::v1::HealthCheckRequest request;
  grpc::health::v1::HealthCheckResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return grpc::health::v1::Health::NewStub(channel)->Check(&context, request, &response).ok();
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
  // The configured folder is too long for a socket path under it: the plug-in still listens on a
  // Unix socket, in a folder under /tmp.
  LongSocketParent,
};

void ExpectPluginFollowsItsHost(Scenario scenario) {
  // Orphans come to the test, which can then see their exit status.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path parent = TemporaryFolder();
  fs::path configured = parent;
  fs::path expected_parent = parent;
  if (scenario == Scenario::LongSocketParent) {
    // A folder whose own path is already longer than a socket path may be.
    configured = parent / std::string(kMaxSocketPath - parent.string().size(), 'a');
    fs::create_directory(configured);
    expected_parent = kFallbackSocketParent;
  }
  // Left by a plug-in process that died without tidying up.
  const fs::path stale =
      expected_parent / ("probe-datasource-" + std::to_string(DeadPid()) + "-Stale0");
  fs::create_directory(stale);

  const Host host =
      Host::Start(configured, scenario == Scenario::StartingThreadEnds ? "thread" : "main");
  ASSERT_GT(host.pid, 0);
  const std::string line = ReadLine(host.output, kStartMs);
  ASSERT_TRUE(line.starts_with("1|2|unix|")) << line;
  const fs::path socket = SocketOf(line);
  const fs::path folder = socket.parent_path();
  EXPECT_EQ(folder.parent_path(), expected_parent);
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
  if (scenario == Scenario::LongSocketParent) {
    EXPECT_TRUE(Healthy(socket));
  }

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
    EXPECT_TRUE(Healthy(socket)) << "the plug-in stopped while its host lives on";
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

TEST(ServeTest, ATooLongSocketFolderParentFallsBackToAUnixSocketUnderTmpNeverTcp) {
  ExpectPluginFollowsItsHost(Scenario::LongSocketParent);
}

// A plug-in that cannot be reached, or reached by anyone but its host, stops at start with a line
// at error level that says why, and leaves no folder behind.
TEST(ServeTest, APluginThatCannotServeItsHostPrivatelyEndsAtOnceSayingWhy) {
  struct Case {
    const char* mode;  // of the stand-in host, see serve_probe.cpp
    fs::perms parent_perms;
    std::string message;  // "{parent}" stands for the socket folder's parent
    std::string error;    // the line's "error" member; none when empty
  };
  const Case cases[] = {
      {"closed-stdout", fs::perms::owner_all, "Could not write the handshake line, stopping",
       "standard output is closed"},
      {"unread-stdout", fs::perms::owner_all, "Could not write the handshake line, stopping",
       "Broken pipe"},
      // Others could move our folder away there, or swap theirs in while stale ones are removed.
      {"report", fs::perms::all,
       "refusing to make the plug-in socket folder under {parent}: other users may write to it "
       "and it has no sticky bit, so they could move the folder away; use a folder of this "
       "user's own or set its sticky bit (chmod +t)",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const fs::path parent = TemporaryFolder();
    fs::permissions(parent, c.parent_perms);
    const Host host = Host::Start(parent, c.mode);
    ASSERT_GT(host.pid, 0);
    EXPECT_EQ(ReadLine(host.output, kExitMs), "exit 1");
    const nlohmann::json line = ErrorLine(host.errors, kExitMs);
    std::string message = c.message;
    if (const size_t at = message.find("{parent}"); at != std::string::npos) {
      message.replace(at, 8, parent.string());
    }
    EXPECT_EQ(line.value("@message", ""), message) << line;
    EXPECT_EQ(line.value("error", ""), c.error) << line;
    EXPECT_TRUE(fs::is_empty(parent));
    ::kill(host.pid, SIGKILL);
    ::waitpid(host.pid, nullptr, 0);
    host.Close();
    fs::remove_all(parent);
  }
}

TEST(ServeTest, APluginWhoseHostDiesBeforeTheHandshakeEndsAtOnce) {
  // The orphaned plug-in comes to the test, which can then see its exit status.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path parent = TemporaryFolder();
  const Host host = Host::Start(parent, "gone");
  ASSERT_GT(host.pid, 0);
  const std::string started = ReadLine(host.output, kStartMs);
  ASSERT_TRUE(started.starts_with("plugin ")) << started;
  const pid_t plugin = std::stoi(started.substr(7));
  ::waitpid(host.pid, nullptr, 0);
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, plugin, 0));
  ASSERT_GE(exited, 0);
  pollfd gone{.fd = exited, .events = POLLIN};
  ASSERT_EQ(::poll(&gone, 1, kExitMs), 1) << "the plug-in outlived its host";
  int status = 0;
  ASSERT_EQ(::waitpid(plugin, &status, 0), plugin);
  // Status 1 and an error line: stopped at start, not by the beat that ends a served plug-in.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  // Which of the two depends on whether the host was gone before the watch was armed.
  const std::string message = ErrorLine(host.errors, kExitMs).value("@message", "");
  EXPECT_TRUE(message == "The host process is gone, stopping" ||
              message == "Could not write the handshake line, stopping")
      << message;
  EXPECT_TRUE(fs::is_empty(parent));
  ::close(exited);
  host.Close();
  fs::remove_all(parent);
}

// Two Grafana containers sharing /tmp: each plug-in has the same pid in its own namespace, so
// its folder bears the same pid as the other's. The parent of each is its namespace's first
// process, as Grafana is in its own container image, and is not taken for init.
TEST(ServeTest, PluginsInTwoPidNamespacesSharingASocketFolderParentKeepTheirOwnFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "PID namespaces need root";
  const fs::path parent = TemporaryFolder();
  struct Started {
    Host host;
    pid_t init = -1;  // the namespace's first process, as this test sees it
    fs::path socket;
  };
  std::vector<Started> plugins;
  for (int i = 0; i < 2; ++i) {
    Started started{.host = Host::Start(parent, "pidns")};
    ASSERT_GT(started.host.pid, 0);
    plugins.push_back(started);
    const std::string init = ReadLine(started.host.output, kStartMs);
    if (init.starts_with("no pid namespace")) {
      ::waitpid(started.host.pid, nullptr, 0);
      started.host.Close();
      fs::remove_all(parent);
      GTEST_SKIP() << init;
    }
    ASSERT_TRUE(init.starts_with("init ")) << init;
    plugins.back().init = std::stoi(init.substr(5));
    const std::string line = ReadLine(started.host.output, kStartMs);
    ASSERT_TRUE(line.starts_with("1|2|unix|")) << line;
    plugins.back().socket = SocketOf(line);
  }
  const auto pid_in_name = [](const fs::path& socket) {
    const std::string name = socket.parent_path().filename();
    const std::string prefix = SocketFolderPrefix("probe-datasource");
    return name.substr(prefix.size(), name.rfind('-') - prefix.size());
  };
  EXPECT_EQ(pid_in_name(plugins[0].socket), pid_in_name(plugins[1].socket));
  for (const Started& started : plugins) {
    EXPECT_TRUE(fs::exists(started.socket)) << started.socket;
    EXPECT_TRUE(Healthy(started.socket)) << started.socket;
  }
  for (const Started& started : plugins) {
    // The namespace ends with its first process, the plug-in with it.
    ::kill(started.init, SIGKILL);
    ::waitpid(started.host.pid, nullptr, 0);
    started.host.Close();
  }
  fs::remove_all(parent);
}

}  // namespace
}  // namespace quelt::platform::plugin
