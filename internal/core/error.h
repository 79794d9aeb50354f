#pragma once
// Error values that wrap their cause, in the style "module: context: cause",
// and carry a kind that says what went wrong in terms a caller can act on.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace postwach::core {

// What kind of failure an error is. It is set where the error arises (the
// store maps SQL states, outside calls their time-outs) and kept through
// every wrap; the web layer turns it into a status and a German text.
enum class ErrorKind {
  Internal,     // a fault of ours or of our own machine: disk, template, bug
  NotFound,     // the record does not exist, or belongs to someone else
  Invalid,      // the input breaks a rule
  Conflict,     // the input clashes with what is stored (a taken address)
  Forbidden,    // the caller may not do this
  Unavailable,  // the database or an outside service cannot be reached
  Upstream,     // an outside service answered, but not usefully
  Deadline,     // a time limit passed
  Canceled,     // the caller went away
};

// A well-known error (for example "not found"). Errors created from a
// sentinel are recognised by its address, also when wrapped.
struct Sentinel {
  std::string_view message;
  ErrorKind kind = ErrorKind::Internal;
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Internal)
      : message_(std::move(message)), kind_(kind) {}
  explicit Error(const Sentinel& sentinel)
      : message_(sentinel.message), kind_(sentinel.kind), sentinel_(&sentinel) {}

  // An error whose text is prefix + cause's text, whose cause is `cause`
  // and whose kind is the cause's.
  static Error wrap(std::string_view prefix, Error cause);
  // The same, with another kind (an outside call's failure, say, that the
  // caller knows more about than the cause).
  static Error wrap(std::string_view prefix, Error cause, ErrorKind kind);
  // An error recognised as sentinel whose text is the sentinel's followed
  // by the cause's, and whose kind is the sentinel's.
  static Error wrap(const Sentinel& sentinel, Error cause);

  // An error that tells the user `text` (complete, in German) and keeps
  // cause, with its kind, for the log.
  static Error explain(std::string text, Error cause);

  // The whole chain, for the log. Never shown to a user as it is: it may
  // name SQL states, file paths or peers' answers.
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // What a user may be told, set by the action that failed; empty when
  // nothing was explained, and then only the kind may be shown.
  const std::string& userText() const { return userText_; }
  const Sentinel* sentinel() const { return sentinel_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  ErrorKind kind_;
  const Sentinel* sentinel_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::string userText_;
};

// An error the action itself found (a missing field, a refused login),
// told to the user exactly as its text says.
Error userError(std::string text, ErrorKind kind);

// The kind in a few German words a user may read ("Datenbank nicht
// erreichbar" says too much: the words do not say which service).
std::string_view describe(ErrorKind kind);

// An action's step that failed: the user reads "<step>: <describe(kind)>",
// the log the whole chain.
Error failedStep(std::string_view step, Error cause);

// True when err or any error it wraps was created from sentinel.
bool isError(const Error& err, const Sentinel& sentinel);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Internal) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(const Sentinel& sentinel) {
  return std::unexpected(Error(sentinel));
}
inline std::unexpected<Error> wrapped(std::string_view prefix, Error cause) {
  return std::unexpected(Error::wrap(prefix, std::move(cause)));
}

// The error of an operation whose context was stopped.
inline constexpr Sentinel ErrCanceled{"context canceled", ErrorKind::Canceled};

}  // namespace postwach::core
