#pragma once
// The electronic seal of a dossier: a PDF signature in CAdES form (CMS
// SignedData over the file's byte range, with the signing certificate
// named in a signed attribute) whose signature value carries a time-stamp
// of its own from the service's time-stamping authority.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace postwach::seal {

// Where the seal's key and certificate are read from (PEM files).
struct SealFiles {
  std::string keyFile;    // SEAL_KEY_FILE
  std::string certFile;   // SEAL_CERT_FILE
  std::string chainFile;  // SEAL_CHAIN_FILE, optional: certificates above the seal's
};

// The key and certificate, read and checked once when the service starts
// and shared by every archive.
class Sealer {
 public:
  // Fails, naming the setting, when a file cannot be read, holds no key or
  // certificate, or the key does not belong to the certificate. The text
  // never contains key material.
  static core::Result<std::shared_ptr<const Sealer>> load(const SealFiles& files);
  ~Sealer();
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  // The certificate's subject as one line, "O=…, CN=…".
  const std::string& subject() const { return subject_; }

  struct Keys;  // OpenSSL's objects, in seal.cpp
  const Keys& keys() const { return *keys_; }

 private:
  Sealer(std::unique_ptr<Keys> keys, std::string subject);
  std::unique_ptr<Keys> keys_;
  std::string subject_;
};

// Has a 32-byte SHA-256 digest time-stamped and returns the token (DER).
using DigestStamper = std::function<core::Result<std::string>(const std::string& digest)>;

// The PDF with the seal added as an incremental update. The signature value
// is time-stamped through stamper; its failure is returned as it is, other
// failures are told in German ("Siegel konnte nicht … ").
core::Result<std::string> sealPdf(const Sealer& sealer, std::string_view pdf,
                                  const DigestStamper& stamper);

}  // namespace postwach::seal
