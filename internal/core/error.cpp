#include "core/error.h"

namespace postwach::core {

Error Error::wrap(std::string_view prefix, Error cause) {
  Error err(std::string(prefix) + cause.message_);
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

bool isError(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == &kind) return true;
  }
  return false;
}

}  // namespace postwach::core
