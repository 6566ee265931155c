// What ends serving from outside besides the host's Shutdown call: SIGTERM or SIGINT, and the
// death of the host, the parent process that started us. A plug-in whose host is gone serves
// nobody; it must stop (and remove its socket folder) rather than live on as an orphan.
//
// The kernel sends kHostGoneSignal when the parent exits (PR_SET_PDEATHSIG). It sends it too
// when only the parent's thread that started us ends, so the signal is checked against the
// parent id recorded at start; the parent id is also checked on a regular beat in case the
// signal is missed. Standard input is not watched: a host may hand it over closed.
//
// Usage, before any other thread starts:
//   const HostWatch watch = HostWatch::Arm();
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
  // it starts afterwards (Wait takes them instead), asks for kHostGoneSignal at the parent's
  // death and records the parent's id.
  static HostWatch Arm();

  // True once the process that started us is gone: we have been handed to another parent.
  bool HostGone() const;

  enum class Reason {
    StopSignal,   // SIGTERM or SIGINT
    HostGone,     // the parent is gone
    HostLivesOn,  // kHostGoneSignal came, but the parent is still there: not a reason to stop
  };
  // Blocks until one of the above happens, looking at the parent at least once every `beat`.
  Reason Wait(std::chrono::milliseconds beat) const;

  pid_t Host() const { return host_; }

 private:
  HostWatch(pid_t host, sigset_t signals) : host_(host), signals_(signals) {}

  pid_t host_;
  sigset_t signals_;
};

}  // namespace quelt::platform::plugin
