#pragma once
// Small pieces for code that uses OpenSSL: ownership of its objects and a
// certificate name as people read it. Only for modules that link OpenSSL.
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace postwach::core::openssl {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
// An OpenSSL object freed with its own free function.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

// A distinguished name as one line, "O=…, CN=…", in encoding order, with
// its strings as UTF-8 and control characters escaped; empty for none.
std::string nameText(const X509_NAME* name);

}  // namespace postwach::core::openssl
