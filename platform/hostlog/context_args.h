// The logger arguments a request's context carries (its trace id, say): every line written for
// that request through a context-aware logger adds them.
#pragma once

#include <string>

#include "common/context.h"
#include "platform/hostlog/logger.h"

namespace quelt::platform::hostlog {

// The context key of the argument list (an Args).
inline constexpr const char* kContextArgsKey = "quelt.logutils.loggerParams";

// The arguments `context` carries; empty when none.
inline Args ContextArgs(const Context& context) {
  const std::any* value = context.Value(kContextArgsKey);
  const Args* args = value ? std::any_cast<Args>(value) : nullptr;
  return args ? *args : Args{};
}

// A child of `context` carrying `args` after the ones it carries already.
inline Context WithContextArgs(const Context& context, const Args& args) {
  Args all = ContextArgs(context);
  all.insert(all.end(), args.begin(), args.end());
  return context.WithValue(kContextArgsKey, std::move(all));
}

}  // namespace quelt::platform::hostlog
