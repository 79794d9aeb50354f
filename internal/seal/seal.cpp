#include "seal/seal.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <podofo.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/files.h"
#include "core/openssl_parts.h"

namespace postwach::seal {

using core::openssl::Owned;

namespace {

void freeCertificates(STACK_OF(X509) * certs) { sk_X509_pop_free(certs, X509_free); }

using OwnedCertificates = Owned<STACK_OF(X509), freeCertificates>;

// The signature time-stamp: an RFC 3161 token over the signature value, as
// an unsigned attribute of the signer.
constexpr const char* kSignatureTimeStampOID = "1.2.840.113549.1.9.16.2.14";

// Room for the CMS structure in /Contents besides the certificates: the
// signed attributes, the signature and the authority's token with its own
// certificates. A token is about 1.5 KB, with a chain a few KB more.
constexpr std::size_t kSignatureRoom = 24 * 1024;

// OpenSSL's queued errors, oldest first, for the log; the queue is cleared.
std::string openSSLErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += (text.empty() ? "" : "; ") + std::string(buffer);
  }
  return text.empty() ? "unbekannter Fehler" : text;
}

// A key file must never make the start wait for a password on a terminal.
int noPassword(char*, int, int, void*) { return 0; }

core::Result<std::string> readSetting(std::string_view setting, const std::string& path) {
  auto file = core::readWholeFile(path, 1 << 20);
  if (!file) {
    return core::fail(std::string(setting) + ": Datei " + path +
                      " nicht lesbar: " + std::strerror(file.error()));
  }
  return std::move(file->bytes);
}

// Every certificate in PEM text, in order.
OwnedCertificates readCertificates(const std::string& pem) {
  OwnedCertificates certs(sk_X509_new_null());
  Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!certs || !bio) return nullptr;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr)) {
    if (!sk_X509_push(certs.get(), cert)) {
      X509_free(cert);
      return nullptr;
    }
  }
  ERR_clear_error();  // the end of the text is reported as an error
  return certs;
}

std::string derLength(std::size_t length) {
  if (length < 0x80) return std::string(1, static_cast<char>(length));
  std::string bytes;
  for (std::size_t n = length; n > 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}

}  // namespace

struct Sealer::Keys {
  Owned<EVP_PKEY, EVP_PKEY_free> key;
  Owned<X509, X509_free> cert;
  OwnedCertificates chain;  // never null; may be empty
  std::size_t certificateBytes = 0;  // DER of cert and chain together
};

Sealer::Sealer(std::unique_ptr<Keys> keys, std::string subject)
    : keys_(std::move(keys)), subject_(std::move(subject)) {}
Sealer::~Sealer() = default;

core::Result<std::shared_ptr<const Sealer>> Sealer::load(const SealFiles& files) {
  auto keys = std::make_unique<Keys>();
  auto keyText = readSetting("SEAL_KEY_FILE", files.keyFile);
  if (!keyText) return std::unexpected(std::move(keyText.error()));
  {
    Owned<BIO, BIO_free_all> bio(
        BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size())));
    keys->key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr)
                        : nullptr);
    // The text may hold the key itself: it is overwritten, and OpenSSL's
    // reasons are not passed on.
    OPENSSL_cleanse(keyText->data(), keyText->size());
    ERR_clear_error();
  }
  if (!keys->key) {
    return core::fail("SEAL_KEY_FILE: " + files.keyFile +
                      " enthält keinen unverschlüsselten privaten Schlüssel im PEM-Format");
  }

  auto certText = readSetting("SEAL_CERT_FILE", files.certFile);
  if (!certText) return std::unexpected(std::move(certText.error()));
  OwnedCertificates certs = readCertificates(*certText);
  if (!certs || sk_X509_num(certs.get()) == 0) {
    return core::fail("SEAL_CERT_FILE: " + files.certFile +
                      " enthält kein Zertifikat im PEM-Format");
  }
  keys->cert.reset(sk_X509_shift(certs.get()));
  // Certificates after the first in the same file count as its chain.
  keys->chain = std::move(certs);
  if (X509_check_private_key(keys->cert.get(), keys->key.get()) != 1) {
    ERR_clear_error();
    return core::fail("SEAL_KEY_FILE passt nicht zum Zertifikat in SEAL_CERT_FILE (" +
                      files.certFile + ")");
  }
  if (X509_cmp_current_time(X509_get0_notAfter(keys->cert.get())) < 0) {
    return core::fail("SEAL_CERT_FILE: das Zertifikat in " + files.certFile +
                      " ist abgelaufen");
  }

  if (!files.chainFile.empty()) {
    auto chainText = readSetting("SEAL_CHAIN_FILE", files.chainFile);
    if (!chainText) return std::unexpected(std::move(chainText.error()));
    OwnedCertificates chain = readCertificates(*chainText);
    if (!chain || sk_X509_num(chain.get()) == 0) {
      return core::fail("SEAL_CHAIN_FILE: " + files.chainFile +
                        " enthält kein Zertifikat im PEM-Format");
    }
    while (sk_X509_num(chain.get()) > 0) {
      if (!sk_X509_push(keys->chain.get(), sk_X509_shift(chain.get()))) {
        return core::fail("SEAL_CHAIN_FILE: " + openSSLErrors());
      }
    }
  }
  keys->certificateBytes = static_cast<std::size_t>(std::max(0, i2d_X509(keys->cert.get(), nullptr)));
  for (int i = 0; i < sk_X509_num(keys->chain.get()); ++i) {
    keys->certificateBytes +=
        static_cast<std::size_t>(std::max(0, i2d_X509(sk_X509_value(keys->chain.get(), i), nullptr)));
  }
  std::string subject = core::openssl::nameText(X509_get_subject_name(keys->cert.get()));
  return std::shared_ptr<const Sealer>(new Sealer(std::move(keys), std::move(subject)));
}

namespace {

core::Error sealError(std::string_view what, std::string detail) {
  return core::Error::explain("Siegel konnte nicht " + std::string(what),
                              core::Error(std::string(what) + ": " + std::move(detail)));
}

// Signs the signer's signed attributes again, without the signing time
// that OpenSSL adds on its own: the signature's time is the /M entry of
// the signature dictionary and, provably, its time-stamp.
core::Status signWithoutSigningTime(CMS_SignerInfo* si, EVP_PKEY* key) {
  for (int i = CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1); i >= 0;
       i = CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1)) {
    X509_ATTRIBUTE_free(CMS_signed_delete_attr(si, i));
  }
  // The DER of the attributes as a SET OF: its members sorted by their
  // encodings, as the SignerInfo is written.
  std::vector<std::string> members;
  std::size_t total = 0;
  for (int i = 0; i < CMS_signed_get_attr_count(si); ++i) {
    X509_ATTRIBUTE* attribute = CMS_signed_get_attr(si, i);
    unsigned char* der = nullptr;
    int length = i2d_X509_ATTRIBUTE(attribute, &der);
    if (length <= 0) return core::fail("Attribut nicht kodierbar: " + openSSLErrors());
    members.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    total += members.back().size();
  }
  std::sort(members.begin(), members.end());
  std::string attributes = "\x31" + derLength(total);
  for (const std::string& member : members) attributes += member;

  Owned<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
  std::size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(attributes.data());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &length, data, attributes.size()) != 1) {
    return core::fail("Signatur fehlgeschlagen: " + openSSLErrors());
  }
  std::vector<unsigned char> signature(length);
  if (EVP_DigestSign(md.get(), signature.data(), &length, data, attributes.size()) != 1) {
    return core::fail("Signatur fehlgeschlagen: " + openSSLErrors());
  }
  if (ASN1_OCTET_STRING_set(CMS_SignerInfo_get0_signature(si), signature.data(),
                            static_cast<int>(length)) != 1) {
    return core::fail("Signatur nicht speicherbar: " + openSSLErrors());
  }
  return {};
}

// The CMS SignedData over content: detached, SHA-256, with the
// signing-certificate-v2 attribute and the signature time-stamp.
core::Result<std::string> signContent(const Sealer::Keys& keys, const std::string& content,
                                      const DigestStamper& stamper) {
  constexpr unsigned int kFlags =
      CMS_DETACHED | CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
  Owned<CMS_ContentInfo, CMS_ContentInfo_free> cms(
      CMS_sign(nullptr, nullptr, keys.chain.get(), nullptr, kFlags));
  if (!cms) return std::unexpected(sealError("erzeugt werden", openSSLErrors()));
  CMS_SignerInfo* si =
      CMS_add1_signer(cms.get(), keys.cert.get(), keys.key.get(), EVP_sha256(), kFlags);
  if (!si) return std::unexpected(sealError("erzeugt werden", openSSLErrors()));

  // The certificate is named by its SHA-256 and issuer/serial, so that no
  // other certificate with the same key can be put in its place.
  Owned<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free> signingCert(
      OSSL_ESS_signing_cert_v2_new_init(EVP_sha256(), keys.cert.get(), nullptr, 1));
  unsigned char* der = nullptr;
  int derLength = signingCert ? i2d_ESS_SIGNING_CERT_V2(signingCert.get(), &der) : -1;
  const bool added =
      derLength > 0 && CMS_signed_add1_attr_by_NID(si, NID_id_smime_aa_signingCertificateV2,
                                                    V_ASN1_SEQUENCE, der, derLength) == 1;
  OPENSSL_free(der);
  if (!added) return std::unexpected(sealError("erzeugt werden", openSSLErrors()));

  Owned<BIO, BIO_free_all> data(
      BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!data || CMS_final(cms.get(), data.get(), nullptr, kFlags) != 1) {
    return std::unexpected(sealError("erzeugt werden", openSSLErrors()));
  }
  if (auto signed_ = signWithoutSigningTime(si, keys.key.get()); !signed_) {
    return std::unexpected(sealError("erzeugt werden", signed_.error().message()));
  }

  const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value)),
                 digest, &digestLength, EVP_sha256(), nullptr) != 1) {
    return std::unexpected(sealError("erzeugt werden", openSSLErrors()));
  }
  auto token = stamper(std::string(reinterpret_cast<const char*>(digest), digestLength));
  if (!token) return std::unexpected(std::move(token.error()));
  Owned<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj(kSignatureTimeStampOID, 1));
  if (!oid || CMS_unsigned_add1_attr_by_OBJ(si, oid.get(), V_ASN1_SEQUENCE, token->data(),
                                            static_cast<int>(token->size())) != 1) {
    return std::unexpected(sealError("erzeugt werden", openSSLErrors()));
  }

  unsigned char* out = nullptr;
  int outLength = i2d_CMS_ContentInfo(cms.get(), &out);
  if (outLength <= 0) return std::unexpected(sealError("erzeugt werden", openSSLErrors()));
  std::string signature(reinterpret_cast<const char*>(out), static_cast<std::size_t>(outLength));
  OPENSSL_free(out);
  return signature;
}

}  // namespace

core::Result<std::string> sealPdf(const Sealer& sealer, std::string_view pdf,
                                  const DigestStamper& stamper) {
  using namespace PoDoFo;
  // PoDoFo's own messages on standard error say nothing the error does not.
  static const bool quiet = [] {
    PdfError::EnableLogging(false);
    PdfError::EnableDebug(false);
    return true;
  }();
  (void)quiet;
  const Sealer::Keys& keys = sealer.keys();
  const std::size_t room = kSignatureRoom + 2 * keys.certificateBytes;
  try {
    PdfMemDocument document;
    document.LoadFromBuffer(pdf.data(), static_cast<long>(pdf.size()), true);
    if (document.GetPageCount() < 1) {
      return std::unexpected(sealError("angebracht werden", "PDF ohne Seite"));
    }
    // Room for the original, the update and the signature at once, so that
    // the buffer is never copied to grow.
    PdfRefCountedBuffer buffer(pdf.size() + 2 * room + 64 * 1024);
    PdfOutputDevice output(&buffer);
    PdfSignOutputDevice signer(&output);
    signer.SetSignatureSize(room);

    // An invisible field on the first page; the signature covers the file.
    PdfAcroForm* form = document.GetAcroForm(true, ePdfAcroFormDefaultAppearance_None);
    form->GetObject()->GetDictionary().AddKey(PdfName("SigFlags"), PdfObject(static_cast<pdf_int64>(3)));
    PdfPage* page = document.GetPage(0);
    PdfAnnotation* widget = page->CreateAnnotation(ePdfAnnotation_Widget, PdfRect(0, 0, 0, 0));
    widget->SetFlags(static_cast<EPdfAnnotationFlags>(ePdfAnnotationFlags_Print |
                                                      ePdfAnnotationFlags_Locked));
    PdfSignatureField field(widget, form, &document);
    field.SetFieldName(PdfString("Siegel"));
    field.SetSignatureReason(PdfString("Beweis-Dossier versiegelt"));
    field.SetSignatureDate(PdfDate());
    field.SetSignature(*signer.GetSignatureBeacon());
    PdfObject* dictionary = field.GetSignatureObject();
    if (!dictionary) return std::unexpected(sealError("angebracht werden", "kein Signaturobjekt"));
    dictionary->GetDictionary().AddKey(PdfName("Filter"), PdfName("Adobe.PPKLite"));
    dictionary->GetDictionary().AddKey(PdfName("SubFilter"), PdfName("ETSI.CAdES.detached"));

    document.WriteUpdate(&signer, true);
    if (!signer.HasSignaturePosition()) {
      return std::unexpected(sealError("angebracht werden", "Platzhalter nicht gefunden"));
    }
    signer.AdjustByteRange();
    signer.Seek(0);
    std::string content;
    char chunk[65536];
    while (std::size_t n = signer.ReadForSignature(chunk, sizeof chunk)) content.append(chunk, n);

    auto signature = signContent(keys, content, stamper);
    if (!signature) return std::unexpected(std::move(signature.error()));
    if (signature->size() > room) {
      return std::unexpected(sealError(
          "angebracht werden", "Signatur mit " + std::to_string(signature->size()) +
                                   " Bytes größer als der Platzhalter (" + std::to_string(room) + ")"));
    }
    signer.SetSignature(PdfData(signature->data(), signature->size()));
    signer.Flush();
    return std::string(buffer.GetBuffer(), output.GetLength());
  } catch (const PdfError& e) {
    const char* name = PdfError::ErrorName(e.GetError());
    return std::unexpected(sealError("angebracht werden",
                                     std::string("PoDoFo: ") + (name ? name : "Fehler")));
  }
}

}  // namespace postwach::seal
