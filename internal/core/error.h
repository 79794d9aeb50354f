#pragma once
// Error values that wrap their cause, in the style "module: context: cause".
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace postwach::core {

// Identity of a well-known error (for example "not found"). Errors created
// from a kind are recognised by the kind's address, also when wrapped.
struct ErrorKind {
  std::string_view message;
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  explicit Error(const ErrorKind& kind) : message_(kind.message), kind_(&kind) {}

  // An error whose text is prefix + cause's text and whose cause is `cause`.
  static Error wrap(std::string_view prefix, Error cause);

  const std::string& message() const { return message_; }
  const ErrorKind* kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

// True when err or any error it wraps was created from kind.
bool isError(const Error& err, const ErrorKind& kind);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(const ErrorKind& kind) { return std::unexpected(Error(kind)); }
inline std::unexpected<Error> wrapped(std::string_view prefix, Error cause) {
  return std::unexpected(Error::wrap(prefix, std::move(cause)));
}

// The error of an operation whose context was stopped.
inline constexpr ErrorKind ErrCanceled{"context canceled"};

}  // namespace postwach::core
