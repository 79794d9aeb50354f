// The complete check of a token against the operator's trust anchors for
// time-stamping authorities, with OpenSSL's own RFC 3161 verifier.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/openssl_parts.h"
#include "evidence/evidence.h"

namespace postwach::evidence {

struct TrustAnchors::Parts {
  X509_STORE* store = nullptr;
  STACK_OF(X509)* certificates = nullptr;
  ~Parts() {
    X509_STORE_free(store);
    sk_X509_pop_free(certificates, X509_free);
  }
};

TrustAnchors::TrustAnchors() : parts_(std::make_unique<Parts>()) {}
TrustAnchors::~TrustAnchors() = default;

namespace {

using core::openssl::Owned;

std::string subjectLine(X509* certificate) {
  char line[512] = "";
  X509_NAME_oneline(X509_get_subject_name(certificate), line, sizeof line);
  return line;
}

// What OpenSSL's verifier said, in words a user can act on. OpenSSL stacks
// its errors; the time-stamp library's own reason says which check failed.
std::string refusalReason() {
  std::string reason = "das Token ist ungültig";
  bool signerMissing = false;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    const std::string detail = (flags & ERR_TXT_STRING) && data ? data : "";
    if (ERR_GET_LIB(code) == ERR_LIB_PKCS7 &&
        ERR_GET_REASON(code) == PKCS7_R_SIGNER_CERTIFICATE_NOT_FOUND) {
      signerMissing = true;
    }
    if (ERR_GET_LIB(code) != ERR_LIB_TS) continue;
    switch (ERR_GET_REASON(code)) {
      case TS_R_CERTIFICATE_VERIFY_ERROR: {
        std::string why = detail.starts_with("Verify error:") ? detail.substr(13) : detail;
        if (why == X509_verify_cert_error_string(X509_V_ERR_INVALID_PURPOSE)) {
          reason = "das Zertifikat des Zeitstempeldienstes ist nicht für Zeitstempel bestimmt "
                   "(erweiterte Schlüsselverwendung timeStamping fehlt)";
        } else if (why == X509_verify_cert_error_string(X509_V_ERR_CERT_HAS_EXPIRED) ||
                   why == X509_verify_cert_error_string(X509_V_ERR_CERT_NOT_YET_VALID)) {
          reason = "ein Zertifikat des Zeitstempeldienstes ist abgelaufen oder noch nicht gültig (" +
                   why + ")";
        } else {
          reason = "das Zertifikat des Zeitstempeldienstes führt zu keinem Vertrauensanker aus "
                   "TSA_TRUST_ANCHORS_FILE (" + why + ")";
        }
        break;
      }
      case TS_R_ESS_SIGNING_CERTIFICATE_ERROR:
        reason = "das Token nennt ein anderes Signaturzertifikat als das, mit dem es signiert ist "
                 "(ESS-Zertifikatsbezug)";
        break;
      case TS_R_SIGNATURE_FAILURE: reason = "die Signatur des Tokens ist ungültig"; break;
      case TS_R_MESSAGE_IMPRINT_MISMATCH: reason = "das Token gilt einem anderen Hash"; break;
      case TS_R_NONCE_MISMATCH:
      case TS_R_NONCE_NOT_RETURNED: reason = "das Token trägt nicht die angefragte Nonce"; break;
      case TS_R_UNSUPPORTED_VERSION: reason = "das Token hat eine unbekannte Version"; break;
      case TS_R_THERE_MUST_BE_ONE_SIGNER: reason = "das Token hat nicht genau eine Signatur"; break;
      case TS_R_TSA_NAME_MISMATCH:
        reason = "der Name des Dienstes im Token passt nicht zu seinem Zertifikat";
        break;
      default: break;
    }
  }
  if (signerMissing) {
    reason = "das Token enthält das Zertifikat des Zeitstempeldienstes nicht, und es steht auch "
             "nicht in TSA_TRUST_ANCHORS_FILE";
  }
  return reason;
}

}  // namespace

core::Result<std::shared_ptr<const TrustAnchors>> LoadTrustAnchors(const std::string& pemFile) {
  ERR_clear_error();
  Owned<BIO, BIO_free_all> file(BIO_new_file(pemFile.c_str(), "r"));
  if (!file) return core::fail(pemFile + ": nicht lesbar");
  auto anchors = std::make_shared<TrustAnchors>();
  TrustAnchors::Parts& parts = *anchors->parts_;
  parts.store = X509_STORE_new();
  parts.certificates = sk_X509_new_null();
  if (!parts.store || !parts.certificates) return core::fail("trust anchors: out of memory");
  while (X509* read = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
    Owned<X509, X509_free> certificate(read);
    if (X509_STORE_add_cert(parts.store, certificate.get()) != 1 ||
        sk_X509_push(parts.certificates, certificate.get()) == 0) {
      return core::fail(pemFile + ": Zertifikat konnte nicht übernommen werden");
    }
    anchors->subjects_.push_back(subjectLine(certificate.release()));
  }
  // The loop ends at the end of the file or at something that is not a
  // certificate; only the first is fine.
  unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return core::fail(pemFile + ": kein gültiges PEM-Zertifikat");
  }
  if (anchors->subjects_.empty()) return core::fail(pemFile + ": enthält kein Zertifikat");
  // Every certificate the operator lists is an anchor, also an intermediate
  // or the authority's own certificate.
  X509_STORE_set_flags(parts.store, X509_V_FLAG_PARTIAL_CHAIN);
  return std::shared_ptr<const TrustAnchors>(std::move(anchors));
}

core::Status VerifyToken(const TrustAnchors& anchors, std::string_view token,
                         std::string_view request) {
  auto refused = [](std::string reason) {
    return std::unexpected(core::Error::explain("Zeitstempel abgelehnt: " + reason,
                                                core::Error(reason, core::ErrorKind::Upstream)));
  };
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(token.data());
  Owned<PKCS7, PKCS7_free> parsed(d2i_PKCS7(nullptr, &p, static_cast<long>(token.size())));
  const auto* q = reinterpret_cast<const unsigned char*>(request.data());
  Owned<TS_REQ, TS_REQ_free> req(d2i_TS_REQ(nullptr, &q, static_cast<long>(request.size())));
  if (!parsed || !req) {
    ERR_clear_error();
    return refused("das Token ist kein RFC-3161-Zeitstempel");
  }
  // The request sets the imprint, the nonce and the version to expect.
  Owned<TS_VERIFY_CTX, TS_VERIFY_CTX_free> ctx(TS_REQ_to_TS_VERIFY_CTX(req.get(), nullptr));
  const TrustAnchors::Parts& parts = *anchors.parts_;
  STACK_OF(X509)* untrusted = ctx ? X509_chain_up_ref(parts.certificates) : nullptr;
  if (!untrusted || X509_STORE_up_ref(parts.store) != 1) {
    sk_X509_pop_free(untrusted, X509_free);
    return core::fail("trust anchors: out of memory");
  }
  // The context owns what it is given.
  TS_VERIFY_CTX_set_store(ctx.get(), parts.store);
  TS_VERIFY_CTX_set_certs(ctx.get(), untrusted);
  TS_VERIFY_CTX_add_flags(ctx.get(), TS_VFY_SIGNATURE);
  if (TS_RESP_verify_token(ctx.get(), parsed.get()) != 1) return refused(refusalReason());
  ERR_clear_error();
  return {};
}

}  // namespace postwach::evidence
