// Errors as values. An operation returns its result or exactly one Error; an Error carries the
// exact message text its caller shows, and optionally a structured record (a service error, a
// storage error) that callers can inspect with As<T>().
#pragma once

#include <any>
#include <expected>
#include <string>
#include <utility>

namespace quelt {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  template <typename Detail>
  Error(std::string message, Detail detail)
      : message_(std::move(message)), detail_(std::move(detail)) {}

  const std::string& message() const { return message_; }

  // The structured record behind the message, or nullptr when the error has none of that type.
  template <typename Detail>
  const Detail* As() const {
    return std::any_cast<Detail>(&detail_);
  }

  bool operator==(const Error& other) const { return message_ == other.message_; }

 private:
  std::string message_;
  std::any detail_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return Fail("message");`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Result<void> success value.
inline Result<void> Ok() { return {}; }

}  // namespace quelt
