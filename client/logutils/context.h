// The context key under which a request may carry logger arguments for Logger::FromContext.
#pragma once

#include <string>

#include "client/logutils/log.h"
#include "common/context.h"
#include "platform/hostlog/context_args.h"

namespace quelt::client::logutils {

// Contexts store values under text keys; this one names the logger argument list (an Args).
struct loggerParamsCtxKeyType {
  static constexpr const char* kKey = platform::hostlog::kContextArgsKey;
};

// A child of `context` carrying `args` for FromContext.
inline Context WithLoggerParams(const Context& context, Args args) {
  return context.WithValue(loggerParamsCtxKeyType::kKey, std::move(args));
}

}  // namespace quelt::client::logutils
