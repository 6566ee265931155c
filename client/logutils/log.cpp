/*
 * Adapts the host logger to the Logger interface. Writing calls are forwarded unchanged, With and
 * FromContext wrap a derived host logger in a new object, and DefaultLogger supplies the shared
 * instance.
 */
#include "client/logutils/log.h"

#include <any>

#include "client/logutils/context.h"
#include "platform/hostlog/context_args.h"

namespace quelt::client::logutils {

void hostLogWrapper::Debug(std::string_view message, const Args& args) const {
  host_->Debug(message, args);
}
void hostLogWrapper::Error(std::string_view message, const Args& args) const {
  host_->Error(message, args);
}
void hostLogWrapper::Info(std::string_view message, const Args& args) const {
  host_->Info(message, args);
}
void hostLogWrapper::Warn(std::string_view message, const Args& args) const {
  host_->Warn(message, args);
}

std::shared_ptr<Logger> hostLogWrapper::With(const Args& args) const {
  return std::make_shared<hostLogWrapper>(host_->With(args));
}

std::shared_ptr<Logger> hostLogWrapper::FromContext(const Context& context) const {
  return With(platform::hostlog::ContextArgs(context));
}

logutils::Level hostLogWrapper::Level() const {
  // Asked in this order on purpose: debug first, then trace.
  if (host_->IsDebug()) return DebugLevel;
  // The first question answered with yes decides the level; NoLevel is left when none is.
  if (host_->IsTrace()) return TraceLevel;
  if (host_->IsInfo()) return InfoLevel;
  if (host_->IsWarn()) return WarnLevel;
  if (host_->IsError()) return ErrorLevel;
  return NoLevel;
}

const Logger& DefaultLogger() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const hostLogWrapper logger(
      platform::hostlog::Logger::New({.level = platform::hostlog::Level::Debug}));
  return logger;
}

}  // namespace quelt::client::logutils
