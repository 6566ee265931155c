/*
 * Turns a log call into one line of JSON and hands it to a sink. Log drops disabled levels first,
 * then builds an insertion-ordered object from the fixed members, the logger's implied arguments
 * and the call's own, in that order. Derived loggers copy the name and implied arguments but point
 * at the same Shared record, so level, output and clock are common to the whole family.
 */
#include "platform/hostlog/logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace quelt::platform::hostlog {
namespace {

class FileDescriptorSink : public Sink {
 public:
  explicit FileDescriptorSink(int fd) : fd_(fd) {}
  void WriteLine(std::string_view line) override {
    // Held across the whole loop, because a single line may need several write calls and another
    // thread must not get in between them.
    std::lock_guard lock(mutex_);
    while (!line.empty()) {
      ssize_t written = ::write(fd_, line.data(), line.size());
      if (written < 0) {
        // An interrupted call wrote nothing, so the same remaining bytes are tried again.
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing log stream
      }
      // A short write leaves the unwritten end of the line for the next round.
      line.remove_prefix(static_cast<size_t>(written));
    }
  }

 private:
  const int fd_;
  std::mutex mutex_;
};

const char* LevelName(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    default:
      return "all";
  }
}

// Object keys must be strings, so any other value becomes its JSON text: the number 3 gives the
// key "3".
std::string KeyText(const nlohmann::ordered_json& key) {
  if (key.is_string()) return key.get<std::string>();
  return key.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A repeated key overwrites the earlier value in place, so a call's argument wins over an implied
// one. With {"a", 1, "b"} the loop stores a=1 and stops at i = 2, leaving "b" for the extra
// member.
void AddArgs(nlohmann::ordered_json& line, const Args& args) {
  size_t i = 0;
  for (; i + 1 < args.size(); i += 2) line[KeyText(args[i])] = args[i + 1];
  if (i < args.size()) line["EXTRA_VALUE_AT_END"] = args[i];
}

}  // namespace

// Loggers hold this through a pointer to const, so it stays fixed after New and is read without a
// lock.
struct Logger::Shared {
  Level level;
  std::shared_ptr<Sink> output;
  Clock clock;
};

std::shared_ptr<Sink> StandardErrorSink() {
  static const std::shared_ptr<Sink> sink = DescriptorSink(STDERR_FILENO);
  return sink;
}

// Each call makes a sink with its own mutex, so loggers writing to one descriptor exclude each
// other only when they share the sink.
std::shared_ptr<Sink> DescriptorSink(int fd) { return std::make_shared<FileDescriptorSink>(fd); }

std::shared_ptr<Logger> Logger::New(Options options) {
  auto shared = std::make_shared<Shared>();
  shared->level = options.level;
  shared->output = options.output ? std::move(options.output) : StandardErrorSink();
  shared->clock =
      options.clock ? std::move(options.clock) : [] { return std::chrono::system_clock::now(); };
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<Logger>(new Logger(std::move(shared), std::move(options.name), {}));
}

Logger::Logger(std::shared_ptr<const Shared> shared, std::string name, Args implied)
    : shared_(std::move(shared)), name_(std::move(name)), implied_(std::move(implied)) {}

// NoLevel and Off are refused as levels of a line. As a logger's minimum, Off (6) silences even
// Error (5), while NoLevel (0) lets Trace and up through.
bool Logger::Enabled(Level level) const {
  return level != Level::NoLevel && level != Level::Off && level >= shared_->level;
}

void Logger::Log(Level level, std::string_view message, const Args& args) const {
  if (!Enabled(level)) return;
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["@level"] = LevelName(level);
  line["@message"] = message;
  if (!name_.empty()) line["@module"] = name_;
  line["@timestamp"] = FormatTimestamp(shared_->clock());
  AddArgs(line, implied_);
  AddArgs(line, args);
  // Messages may carry bytes from query results; invalid UTF-8 must not lose the line.
  std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The compact dump escapes newlines inside strings, so this is the only raw one in the line.
  text.push_back('\n');
  shared_->output->WriteLine(text);
}

void Logger::Trace(std::string_view message, const Args& args) const {
  Log(Level::Trace, message, args);
}
void Logger::Debug(std::string_view message, const Args& args) const {
  Log(Level::Debug, message, args);
}
void Logger::Info(std::string_view message, const Args& args) const {
  Log(Level::Info, message, args);
}
void Logger::Warn(std::string_view message, const Args& args) const {
  Log(Level::Warn, message, args);
}
void Logger::Error(std::string_view message, const Args& args) const {
  Log(Level::Error, message, args);
}

std::shared_ptr<Logger> Logger::With(const Args& args) const {
  Args implied = implied_;
  // New arguments go after the inherited ones, so they win when a key repeats.
  implied.insert(implied.end(), args.begin(), args.end());
  return std::shared_ptr<Logger>(new Logger(shared_, name_, std::move(implied)));
}

std::shared_ptr<Logger> Logger::Named(std::string_view name) const {
  std::string full = name_.empty() ? std::string(name) : fmt::format("{}.{}", name_, name);
  return std::shared_ptr<Logger>(new Logger(shared_, std::move(full), implied_));
}

const Logger& Default() {
  static const std::shared_ptr<Logger> logger = Logger::New({.level = Level::Debug});
  return *logger;
}

std::string FormatTimestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  // Floor toward the earlier second so times before the epoch keep a positive fraction.
  time_t seconds = static_cast<time_t>(micros / 1'000'000);
  // Division truncates toward zero: -1 microsecond gives second 0 and fraction -1, which the
  // correction turns into second -1 and fraction 999999.
  long fraction = static_cast<long>(micros % 1'000'000);
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string zone = "Z";
  if (local.tm_gmtoff != 0) {
    const long offset = local.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    // The sign is split off so that both divisions work on a positive number: 19800 seconds gives
    // +05:30, -18000 gives -05:00.
    zone = fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600,
                       (magnitude % 3600) / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}{}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     fraction, zone);
}

}  // namespace quelt::platform::hostlog
