#include "platform/plugin/host_watch.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace quelt::platform::plugin {

HostWatch HostWatch::Arm() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, kHostGoneSignal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Recorded before the request, so a parent that dies in between shows as a changed id.
  const pid_t host = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, kHostGoneSignal);
  return HostWatch(host, signals);
}

bool HostWatch::HostGone() const { return ::getppid() != host_; }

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
