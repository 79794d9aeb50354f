/*
 * Issues time-stamp tokens with OpenSSL's responder, without a network. The constructor creates a
 * fresh key and a certificate signed with it; respond() sets up a new responder context from both
 * for each request. A time chosen with setGenTime reaches the token through the fixedTime
 * callback.
 */
#include "support/inprocess_tsa.h"

#include <openssl/evp.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

namespace postwach::testing {
namespace {

int fixedTime(TS_RESP_CTX*, void* data, long* seconds, long* microseconds) {
  *seconds = *static_cast<const long*>(data);
  *microseconds = 0;
  // A nonzero result tells OpenSSL that the time has been supplied.
  return 1;
}

}  // namespace

InProcessTSA::InProcessTSA(long serial,
                           const std::vector<std::pair<std::string, std::string>>& subject,
                           const std::string& policyOID)
    : policyOID_(policyOID) {
  key_ = EVP_EC_gen("P-256");
  cert_ = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert_, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert_), serial);
  // Valid from a minute ago until an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
  X509_set_pubkey(cert_, key_);
  X509_NAME* name = X509_get_subject_name(cert_);
  for (const auto& [field, value] : subject) {
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  }
  // Issuer equals subject, as a self-signed certificate needs.
  X509_set_issuer_name(cert_, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
  // OpenSSL accepts a signer certificate for time stamping only with this as its sole extended key
  // usage, marked critical.
  X509_EXTENSION* eku =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_ext_key_usage, "critical,timeStamping");
  X509_add_ext(cert_, eku, -1);
  X509_EXTENSION_free(eku);
  // Signing comes last because the signature covers all fields and extensions set above.
  X509_sign(cert_, key_, EVP_sha256());
}

InProcessTSA::~InProcessTSA() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

std::string InProcessTSA::respond(const std::string& request) const {
  BIO* in = BIO_new_mem_buf(request.data(), static_cast<int>(request.size()));
  TS_RESP_CTX* ctx = TS_RESP_CTX_new();
  TS_RESP_CTX_set_signer_cert(ctx, cert_);
  TS_RESP_CTX_set_signer_key(ctx, key_);
  TS_RESP_CTX_set_signer_digest(ctx, EVP_sha256());
  ASN1_OBJECT* policy = OBJ_txt2obj(policyOID_.c_str(), 1);
  TS_RESP_CTX_set_def_policy(ctx, policy);
  // SHA-256 is the only digest accepted for the message imprint; a request with another gets a
  // rejection response without a token.
  TS_RESP_CTX_add_md(ctx, EVP_sha256());
  if (genTime_) TS_RESP_CTX_set_time_cb(ctx, fixedTime, const_cast<long*>(&*genTime_));
  TS_RESP* resp = TS_RESP_create_response(ctx, in);
  unsigned char* der = nullptr;
  // With der null, i2d_TS_RESP allocates the output, which OPENSSL_free releases below.
  int n = resp ? i2d_TS_RESP(resp, &der) : 0;
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n > 0 ? n : 0));
  OPENSSL_free(der);
  TS_RESP_free(resp);
  TS_RESP_CTX_free(ctx);
  ASN1_OBJECT_free(policy);
  BIO_free(in);
  return out;
}

}  // namespace postwach::testing
