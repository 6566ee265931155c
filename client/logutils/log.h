// The leveled logger through which all client-library code writes, and the process-wide
// instance of it. Library code depends only on Logger, never on the host logger behind it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/context.h"
#include "platform/hostlog/logger.h"

namespace quelt::client::logutils {

// A logging level code: 0 no level, 1 trace, 2 debug, 3 info, 4 warn, 5 error.
using Level = int32_t;
inline constexpr Level NoLevel = 0;
inline constexpr Level TraceLevel = 1;
inline constexpr Level DebugLevel = 2;
inline constexpr Level InfoLevel = 3;
inline constexpr Level WarnLevel = 4;
inline constexpr Level ErrorLevel = 5;

// Alternating keys and values, added to a line as members.
using Args = platform::hostlog::Args;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view message, const Args& args = {}) const = 0;
  virtual void Error(std::string_view message, const Args& args = {}) const = 0;
  // `With` of the argument list the context carries under loggerParamsCtxKeyType.
  virtual std::shared_ptr<Logger> FromContext(const Context& context) const = 0;
  virtual void Info(std::string_view message, const Args& args = {}) const = 0;
  virtual logutils::Level Level() const = 0;
  virtual void Warn(std::string_view message, const Args& args = {}) const = 0;
  // A logger that adds `args` to every line; this one is unchanged.
  virtual std::shared_ptr<Logger> With(const Args& args) const = 0;
};

// A Logger over one host logger and nothing else.
class hostLogWrapper : public Logger {
 public:
  explicit hostLogWrapper(std::shared_ptr<platform::hostlog::Logger> host)
      : host_(std::move(host)) {}

  void Debug(std::string_view message, const Args& args = {}) const override;
  void Error(std::string_view message, const Args& args = {}) const override;
  std::shared_ptr<Logger> FromContext(const Context& context) const override;
  void Info(std::string_view message, const Args& args = {}) const override;
  logutils::Level Level() const override;
  void Warn(std::string_view message, const Args& args = {}) const override;
  std::shared_ptr<Logger> With(const Args& args) const override;

 private:
  const std::shared_ptr<platform::hostlog::Logger> host_;
};

// The process-wide logger: JSON lines on standard error from the debug level up. Created on
// first use and only read afterwards.
const Logger& DefaultLogger();

}  // namespace quelt::client::logutils
