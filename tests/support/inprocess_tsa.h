#pragma once
// A time-stamping authority inside the test process: a self-signed
// certificate for time stamping (EC P-256) and OpenSSL's own responder.
#include <openssl/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace postwach::testing {

class InProcessTSA {
 public:
  // subject: the certificate's name entries in order, e.g. {{"CN", "Test-TSA"}};
  // policyOID: the policy every token names.
  InProcessTSA(long serial, const std::vector<std::pair<std::string, std::string>>& subject,
               const std::string& policyOID);
  ~InProcessTSA();
  InProcessTSA(const InProcessTSA&) = delete;
  InProcessTSA& operator=(const InProcessTSA&) = delete;

  // The DER TimeStampResp for a DER TimeStampReq; empty when OpenSSL makes
  // none.
  std::string respond(const std::string& request) const;

  // The genTime of the following tokens in seconds since 1970 (UTC) instead
  // of the current time; may lie far before 1970 or after 2262.
  void setGenTime(long secondsSinceEpoch) { genTime_ = secondsSinceEpoch; }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::string policyOID_;
  std::optional<long> genTime_;
};

}  // namespace postwach::testing
