#include "platform/plugin/host_watch.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>

namespace quelt::platform::plugin {

namespace {

// The inode of the machine's own PID namespace, fixed by the kernel (PROC_PID_INIT_INO).
constexpr std::string_view kInitialPidNamespace = "pid:[4026531836]";

// False when it cannot be told (no /proc): pid 1 is then taken for a possible host, and a host
// that is gone still shows when the handshake cannot be written to it.
bool InInitialPidNamespace() {
  char link[64];
  const ssize_t size = ::readlink("/proc/self/ns/pid", link, sizeof link);
  return size > 0 && std::string_view(link, static_cast<size_t>(size)) == kInitialPidNamespace;
}

}  // namespace

HostWatch HostWatch::Arm(pid_t host) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, kHostGoneSignal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // `host` was recorded before this request, so a parent that died in between shows as a
  // changed id.
  ::prctl(PR_SET_PDEATHSIG, kHostGoneSignal);
  return HostWatch(host, host == 1 && InInitialPidNamespace(), signals);
}

bool HostWatch::HostGone() const { return orphaned_at_start_ || ::getppid() != host_; }

HostWatch::Reason HostWatch::Wait(std::chrono::milliseconds beat) const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(beat);
  const timespec timeout{
      .tv_sec = static_cast<time_t>(seconds.count()),
      .tv_nsec = static_cast<long>(std::chrono::nanoseconds(beat - seconds).count())};
  while (true) {
    const int signal = ::sigtimedwait(&signals_, nullptr, &timeout);
    if (signal == SIGTERM || signal == SIGINT) return Reason::StopSignal;
    // kHostGoneSignal, the beat, or an interruption: the parent's id tells.
    if (HostGone()) return Reason::HostGone;
    if (signal == kHostGoneSignal) return Reason::HostLivesOn;
  }
}

}  // namespace quelt::platform::plugin
