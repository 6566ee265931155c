// A plug-in on the real process entry, for tests of the process itself
// (platform/plugin/serve_test.cpp). Its one data source answers every query at once, except a
// query with reference "hold": that one writes "holding" on a line of standard output and then
// never returns.
//
// With PROBE_HOST set it is a stand-in host instead: it starts the plug-in (this same program,
// with its standard error) and then waits to be killed. The mode says how:
//   main           from the main thread, sharing the host's standard output;
//   thread         from a thread that ends, as a host's runtime may end its threads, once a line
//                  arrives on the host's standard input;
//   report         as main, and writes "exit N" on its standard output when the plug-in ends;
//   closed-stdout  as report, with the plug-in's standard output closed;
//   unread-stdout  as report, with the plug-in's standard output a pipe nobody reads;
//   gone           with the plug-in's standard output a pipe only the host could read, writes
//                  "plugin PID" and exits at once, while the plug-in is still starting;
//   pidns          as main, from the first process of a new PID namespace (root only), whose
//                  pid it writes first as "init PID"; "no pid namespace: ..." when none can be
//                  made.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

#include "platform/plugin/serve.h"

namespace {

using namespace quelt::platform::plugin;

class ProbeInstance : public Instance {
 public:
  quelt::Result<QueryDataResponse> QueryData(const quelt::Context&,
                                             const QueryDataRequest& request) override {
    QueryDataResponse response;
    for (const DataQuery& query : request.Queries) {
      if (query.RefID == "hold") {
        std::fputs("holding\n", stdout);
        std::fflush(stdout);
        while (true) ::pause();
      }
      response.Responses[query.RefID];
    }
    return response;
  }
  quelt::Result<CheckHealthResult> CheckHealth(const quelt::Context&,
                                               const CheckHealthRequest&) override {
    return CheckHealthResult{HealthStatus::Ok, "probe", ""};
  }
  quelt::Result<CallResourceResponse> CallResource(const quelt::Context&,
                                                   const CallResourceRequest&) override {
    return CallResourceResponse{.Status = kStatusNotFound};
  }
};

// Starts the plug-in with `out` as its standard output, closed when -1.
pid_t StartPlugin(char** argv, int out) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
    if (out < 0) {
      ::close(STDOUT_FILENO);
    } else if (out != STDOUT_FILENO) {
      ::dup2(out, STDOUT_FILENO);
    }
    ::execv("/proc/self/exe", argv);
    ::_exit(127);
  }
  return child;
}

[[noreturn]] void ReportExit(pid_t plugin) {
  int status = 0;
  ::waitpid(plugin, &status, 0);
  std::printf("exit %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  std::fflush(stdout);
  while (true) ::pause();
}

[[noreturn]] void Host(std::string_view mode, char** argv) {
  ::unsetenv("PROBE_HOST");
  if (mode == "thread") {
    std::thread([&] {
      StartPlugin(argv, STDOUT_FILENO);
      char line;
      (void)::read(STDIN_FILENO, &line, 1);
    }).join();
  } else if (mode == "report") {
    ReportExit(StartPlugin(argv, STDOUT_FILENO));
  } else if (mode == "closed-stdout") {
    ReportExit(StartPlugin(argv, -1));
  } else if (mode == "unread-stdout" || mode == "gone") {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) ::_exit(1);
    const pid_t plugin = StartPlugin(argv, out[1]);
    ::close(out[1]);
    if (mode == "unread-stdout") {
      ::close(out[0]);
      ReportExit(plugin);
    }
    std::printf("plugin %d\n", plugin);
    std::fflush(stdout);
    ::_exit(0);
  } else if (mode == "pidns") {
    if (::unshare(CLONE_NEWPID) != 0) {
      std::printf("no pid namespace: %s\n", std::strerror(errno));
      std::fflush(stdout);
      ::_exit(1);
    }
    // The namespace's first process waits until its pid is out, so that line comes first.
    int written[2];
    if (::pipe(written) != 0) ::_exit(1);
    const pid_t init = ::fork();
    if (init == 0) {
      ::close(written[1]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      char done;
      (void)::read(written[0], &done, 1);
      ::close(written[0]);
      Host("main", argv);
    }
    std::printf("init %d\n", init);
    std::fflush(stdout);
    ::close(written[1]);
    ::waitpid(init, nullptr, 0);
    ::_exit(0);
  } else {
    StartPlugin(argv, STDOUT_FILENO);
  }
  while (true) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* mode = std::getenv("PROBE_HOST")) Host(mode, argv);
  return Serve(argc, argv,
               {.PluginID = "probe-datasource",
                .Factory = [](const quelt::Context&, const DataSourceInstanceSettings&)
                    -> quelt::Result<std::shared_ptr<Instance>> {
                  return std::make_shared<ProbeInstance>();
                },
                .Build = {.Version = "0.0.0"}});
}
