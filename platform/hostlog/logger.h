// The host's structured logger: leveled lines written as one JSON object each, with "@level",
// "@message", "@timestamp" and one member per key/value argument. Loggers derived with With or
// Named share their parent's output; a line is written whole, so lines from several threads
// never interleave. Safe to use from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quelt::platform::hostlog {

enum class Level { NoLevel = 0, Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5, Off = 6 };

// Alternating keys and values, as a line's extra members.
using Args = std::vector<nlohmann::ordered_json>;

// Where finished lines go. WriteLine receives one complete line, newline included, and must
// write it without interleaving it with other lines.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

// The process's standard error stream, shared by every logger that writes there.
std::shared_ptr<Sink> StandardErrorSink();
// An open file descriptor, written with whole-line writes under a lock; not closed by the sink.
std::shared_ptr<Sink> DescriptorSink(int fd);

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Options {
  std::string name;              // "@module" member when non-empty
  Level level = Level::Info;     // lines below it are dropped
  std::shared_ptr<Sink> output;  // standard error when null
  Clock clock;                   // the system clock when empty
};

class Logger {
 public:
  static std::shared_ptr<Logger> New(Options options);

  void Log(Level level, std::string_view message, const Args& args = {}) const;
  void Trace(std::string_view message, const Args& args = {}) const;
  void Debug(std::string_view message, const Args& args = {}) const;
  void Info(std::string_view message, const Args& args = {}) const;
  void Warn(std::string_view message, const Args& args = {}) const;
  void Error(std::string_view message, const Args& args = {}) const;

  bool IsTrace() const { return Enabled(Level::Trace); }
  bool IsDebug() const { return Enabled(Level::Debug); }
  bool IsInfo() const { return Enabled(Level::Info); }
  bool IsWarn() const { return Enabled(Level::Warn); }
  bool IsError() const { return Enabled(Level::Error); }

  // A logger that adds `args` to each of its lines; this one is unchanged.
  std::shared_ptr<Logger> With(const Args& args) const;
  // A logger whose "@module" is this one's name and `name` joined by a dot.
  std::shared_ptr<Logger> Named(std::string_view name) const;

 private:
  struct Shared;
  Logger(std::shared_ptr<const Shared> shared, std::string name, Args implied);
  bool Enabled(Level level) const;

  std::shared_ptr<const Shared> shared_;
  std::string name_;
  Args implied_;
};

// The plug-in's own logger: JSON lines on standard error from the debug level up, shared by the
// whole process and created on first use.
const Logger& Default();

// The local-time form of a line's "@timestamp": 2006-01-02T15:04:05.000000-07:00, or with "Z"
// in place of the offset in UTC.
std::string FormatTimestamp(std::chrono::system_clock::time_point when);

}  // namespace quelt::platform::hostlog
