/*
 * Maps error sources to their wire names, attaches a source to an error and reads it back, and
 * builds failed query answers from such errors.
 */
#include "platform/plugin/backend.h"

namespace quelt::platform::plugin {

std::string_view ErrorSourceName(ErrorSource source) {
  switch (source) {
    case ErrorSource::Plugin:
      return "plugin";
    case ErrorSource::Downstream:
      return "downstream";
    case ErrorSource::None:
      break;
  }
  return "";
}

Error PluginError(std::string message) { return Error(std::move(message), ErrorSource::Plugin); }

Error DownstreamError(std::string message) {
  return Error(std::move(message), ErrorSource::Downstream);
}

ErrorSource ErrorSourceOf(const Error& error) {
  // The lookup yields null when the error carries no source, which is then reported as None.
  const ErrorSource* source = error.As<ErrorSource>();
  return source ? *source : ErrorSource::None;
}

DataResponse DataResponse::Failure(const quelt::Error& error, plugin::ErrorSource source) {
  DataResponse response;
  response.Error = error.message();
  // An explicit source wins: passing Plugin with an error marked Downstream records Plugin.
  response.ErrorSource = source != plugin::ErrorSource::None ? source : ErrorSourceOf(error);
  return response;
}

}  // namespace quelt::platform::plugin
