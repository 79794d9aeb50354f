#include "core/error.h"

namespace postwach::core {

Error Error::wrap(std::string_view prefix, Error cause) {
  ErrorKind kind = cause.kind_;
  return wrap(prefix, std::move(cause), kind);
}

Error Error::wrap(std::string_view prefix, Error cause, ErrorKind kind) {
  Error err(std::string(prefix) + cause.message_, kind);
  err.userText_ = cause.userText_;
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

Error Error::wrap(const Sentinel& sentinel, Error cause) {
  Error err = wrap(sentinel.message, std::move(cause), sentinel.kind);
  err.sentinel_ = &sentinel;
  return err;
}

Error Error::explain(std::string text, Error cause) {
  Error err = wrap(text + ": ", std::move(cause));
  err.userText_ = std::move(text);
  return err;
}

std::string_view describe(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "nicht gefunden";
    case ErrorKind::Invalid: return "ungültige Eingabe";
    case ErrorKind::Conflict: return "bereits vorhanden";
    case ErrorKind::Forbidden: return "nicht erlaubt";
    case ErrorKind::Unavailable: return "Dienst vorübergehend nicht erreichbar";
    case ErrorKind::Upstream: return "ungültige Antwort eines externen Dienstes";
    case ErrorKind::Deadline: return "Zeitüberschreitung";
    case ErrorKind::Canceled: return "Anfrage abgebrochen";
    case ErrorKind::Internal: break;
  }
  return "interner Fehler";
}

Error userError(std::string text, ErrorKind kind) {
  Error cause(text, kind);
  return Error::explain(std::move(text), std::move(cause));
}

Error failedStep(std::string_view step, Error cause) {
  std::string text = std::string(step) + ": " + std::string(describe(cause.kind()));
  return Error::explain(std::move(text), std::move(cause));
}

bool isError(const Error& err, const Sentinel& sentinel) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sentinel() == &sentinel) return true;
  }
  return false;
}

}  // namespace postwach::core
