/*
 * Builds a text page of process figures by reading /proc and asking the system for its limits.
 * ProcessMetricsText appends each figure through Metric as soon as its source has been read, so a
 * source that fails drops its own figures and leaves the others.
 */
#include "platform/plugin/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace quelt::platform::plugin {

namespace {

std::string ReadWhole(const char* path) {
  std::ifstream in(path);
  // Reads to the end instead of asking for a size, as /proc files report a size of zero. A file
  // that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Metric(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            double value) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name,
                 type, name, value);
}

double BootTimeSeconds() {
  std::istringstream stat(ReadWhole("/proc/stat"));
  std::string key;
  while (stat >> key) {
    if (key == "btime") {
      double seconds = 0;
      stat >> seconds;
      return seconds;
    }
  }
  // Zero means no btime entry was found; the caller then leaves out the start time.
  return 0;
}

}  // namespace

std::string ProcessMetricsText() {
  std::string out;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));

  // /proc/self/stat: the command name is in parentheses and may hold spaces, so fields are
  // counted from the closing one.
  const std::string stat = ReadWhole("/proc/self/stat");
  // The last parenthesis is sought because the command name may itself contain one.
  const size_t close = stat.rfind(')');
  if (close != std::string::npos && ticks > 0) {
    // Skips the parenthesis and the space after it, so field n of the file becomes f[n - 3].
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)),
                               std::istream_iterator<std::string>());
    // f[0] is field 3 (state): utime is field 14, stime 15, threads 20, starttime 22,
    // vsize 23, rss 24.
    if (f.size() > 21) {
      // Both times are in clock ticks: 250 user and 50 system ticks at 100 per second give 3
      // seconds.
      const double cpu = (std::stod(f[11]) + std::stod(f[12])) / ticks;
      Metric(out, "process_cpu_seconds_total", "counter",
             "Total user and system CPU time spent in seconds.", cpu);
      Metric(out, "process_threads", "gauge", "Number of OS threads in the process.",
             std::stod(f[17]));
      const double boot = BootTimeSeconds();
      if (boot > 0) {
        // The start is stored as ticks since boot: a boot time of 1000 and 5000 ticks at 100 per
        // second give 1050.
        Metric(out, "process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.",
               boot + std::stod(f[19]) / ticks);
      }
      Metric(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
             std::stod(f[20]));
      // This field counts pages, unlike the virtual size above, which is already in bytes: 10
      // pages of 4096 give 40960.
      Metric(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
             std::stod(f[21]) * page);
    }
  }

  if (DIR* dir = opendir("/proc/self/fd")) {
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    // One is taken off for the descriptor that opendir itself held while the directory was listed.
    Metric(out, "process_open_fds", "gauge", "Number of open file descriptors.", count - 1);
  }
  // An unlimited setting has no number to report, so the metric is left out.
  if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    Metric(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
           static_cast<double>(limit.rlim_cur));
  }
  return out;
}

}  // namespace quelt::platform::plugin
