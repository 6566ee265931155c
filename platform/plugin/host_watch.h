// What ends serving from outside besides the host's Shutdown call: SIGTERM or SIGINT, and the
// death of the host, the parent process that started us. A plug-in whose host is gone serves
// nobody; it must stop (and remove its socket folder) rather than live on as an orphan.
//
// The kernel sends kHostGoneSignal when the parent exits (PR_SET_PDEATHSIG). It sends it too
// when only the parent's thread that started us ends, so the signal is checked against the
// parent id recorded at start; the parent id is also checked on a regular beat in case the
// signal is missed. Standard input is not watched: a host may hand it over closed.
//
// The parent's id is taken first thing in the process: a host that dies during start-up then
// shows as a changed parent when the watch is armed, and the kernel's signal, asked for only
// then, is not needed to notice it.
//
// Usage, before any other thread starts:
//   const pid_t host = ::getppid();  // first thing in the process
//   ...
//   const HostWatch watch = HostWatch::Arm(host);
//   if (watch.HostGone()) return 1;  // the host died before we could watch it
//   std::thread([watch] {
//     while (watch.Wait(std::chrono::seconds(1)) == HostWatch::Reason::HostLivesOn) {}
//     /* stop */
//   }).detach();
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>

namespace quelt::platform::plugin {

// A hang-up: the other end went away. Sent by anyone else, it is checked and ignored the same way.
inline constexpr int kHostGoneSignal = SIGHUP;

class HostWatch {
 public:
  // Blocks SIGTERM, SIGINT and kHostGoneSignal in the calling thread, and so in every thread
  // it starts afterwards (Wait takes them instead), and asks for kHostGoneSignal at the
  // parent's death. `host` is the parent's id as taken at the process's start.
  static HostWatch Arm(pid_t host);

  // True once the process that started us is gone: we have been handed to another parent, or
  // we were orphaned before the process started (see OrphanedAtStart).
  bool HostGone() const;

  // The parent at start was already the system's init: whoever started us was gone before our
  // first instruction. Only in the machine's own PID namespace: in a container the first
  // process may well be the host itself (Grafana's own image runs it so).
  bool OrphanedAtStart() const { return orphaned_at_start_; }

  enum class Reason {
    StopSignal,   // SIGTERM or SIGINT
    HostGone,     // the parent is gone
    HostLivesOn,  // kHostGoneSignal came, but the parent is still there: not a reason to stop
  };
  // Blocks until one of the above happens, looking at the parent at least once every `beat`.
  Reason Wait(std::chrono::milliseconds beat) const;

  pid_t Host() const { return host_; }

 private:
  HostWatch(pid_t host, bool orphaned_at_start, sigset_t signals)
      : host_(host), orphaned_at_start_(orphaned_at_start), signals_(signals) {}

  pid_t host_;
  bool orphaned_at_start_;
  sigset_t signals_;
};

}  // namespace quelt::platform::plugin
