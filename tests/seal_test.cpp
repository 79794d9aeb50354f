// The dossier's electronic seal, checked as a reader would: pdfsig from
// poppler-utils, qpdf, and OpenSSL on the signature in /Contents. The
// signature's time-stamp comes from the development authority.
#include "seal/seal.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/sha256.h"
#include "dossier/dossier.h"
#include "evidence/evidence.h"
#include "support/devtsa.h"
#include "support/files.h"
#include "support/readback.h"
#include "support/text.h"

namespace postwach {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::contains;
using testing::readFile;
using testing::runCommand;

// Binary mode keeps the bytes as they are, since signatures and byte offsets depend on them. The
// stream closes on return, so a command started next sees the complete file.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// What the last /ByteRange of a signed file says: the signed bytes and the
// DER signature between them (without the zeros that pad /Contents).
struct SignedParts {
  // The two signed ranges joined in file order, which is what the signature's digest is computed
  // over.
  std::string content;
  std::string signature;
  // Offsets into the file: gapStart is the '<' that opens the hex string of /Contents, gapEnd is
  // one past its '>'. The bytes between them are the only ones outside the signature.
  std::size_t gapStart = 0, gapEnd = 0;
};

// Reads the four numbers of /ByteRange, joins the signed ranges and decodes the hex between them.
// It returns a value, so it can't use ASSERT macros; on a failure it records an EXPECT and returns
// what it has. Callers therefore check that signature is not empty before going on.
SignedParts signedParts(const std::string& pdf) {
  static const std::regex byteRange(R"(/ByteRange\s*\[\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*\])");
  SignedParts parts;
  std::smatch last;
  // The last match is kept because an incremental update appends its objects at the end. The match
  // holds iterators into pdf, so pdf must stay unchanged while last is in use.
  for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), byteRange);
       it != std::sregex_iterator(); ++it) {
    last = *it;
  }
  EXPECT_FALSE(last.empty()) << "no /ByteRange";
  if (last.empty()) return parts;
  // Offset and length of the first range, then of the second. With [0 100 150 50] the file has 200
  // bytes, '<' is at 100 and '>' at 149, and 150 - 0 - 100 - 2 = 48 hex digits between them give
  // 24 bytes.
  const std::size_t a = std::stoul(last[1]), la = std::stoul(last[2]), b = std::stoul(last[3]),
                    lb = std::stoul(last[4]);
  // Together with the next check this leaves no bytes before the first range or after the second.
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b + lb, pdf.size()) << "the signature must cover the whole file";
  parts.content = pdf.substr(a, la) + pdf.substr(b, lb);
  parts.gapStart = a + la;
  parts.gapEnd = b;
  EXPECT_EQ(pdf[a + la], '<');
  EXPECT_EQ(pdf[b - 1], '>');
  auto der = core::hexDecode(pdf.substr(a + la + 1, b - a - la - 2));
  EXPECT_TRUE(der.has_value());
  if (!der) return parts;
  // DER of the ContentInfo alone, without the padding.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  // Parsing moves p to the first byte after the structure. The distance from the start is then the
  // true length of the signature, which the padded hex string doesn't tell.
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der->size()));
  EXPECT_NE(cms, nullptr);
  if (!cms) return parts;
  parts.signature = der->substr(0, static_cast<std::size_t>(
                                       p - reinterpret_cast<const unsigned char*>(der->data())));
  CMS_ContentInfo_free(cms);
  // What follows the signature must be zeros to the end; without padding the search finds nothing
  // as well.
  EXPECT_EQ(der->find_first_not_of('\0', parts.signature.size()), std::string::npos);
  return parts;
}

// Starting an authority and making a key and certificate is slow, so the suite does it once and
// all tests share the result, including the directory. Tests write their files there under names
// of their own, so that one doesn't overwrite another's.
class SealTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tsa_ = new testing::DevTSA(POSTWACH_DEVTSA);
    dir_ = testing::makeTempDir("postwach-seal");
    // A self-signed P-256 certificate, valid for two days, with its key left unencrypted because
    // the loader is given no passphrase. The subject matters: tests look for "O=Postwach Test,
    // CN=Testsiegel" on the page and in the tool output.
    std::string command = "cd " + dir_.string() +
                          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                          "-nodes -days 2 -subj '/O=Postwach Test/CN=Testsiegel' "
                          "-keyout seal-key.pem -out seal-cert.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto sealer = seal::Sealer::load({.keyFile = (dir_ / "seal-key.pem").string(),
                                      .certFile = (dir_ / "seal-cert.pem").string()});
    ASSERT_TRUE(sealer) << sealer.error().message();
    // On the heap behind a plain pointer, like the authority, so that TearDownTestSuite decides
    // when it ends and not the order of static destruction.
    sealer_ = new std::shared_ptr<const seal::Sealer>(std::move(*sealer));
  }
  static void TearDownTestSuite() {
    delete sealer_;
    delete tsa_;
    fs::remove_all(dir_);
  }

  // Valid only between SetUpTestSuite and TearDownTestSuite, since it follows the pointer without
  // a check.
  static const seal::Sealer& sealer() { return **sealer_; }

  // The development authority, reached as the service reaches it.
  static seal::DigestStamper stamper() {
    return [](const std::string& digest) {
      return evidence::HTTPTimestamper(tsa_->url("/tsr"))
          .Timestamp(core::Context::background(), digest);
    };
  }

  // A small dossier from the generator, stamped by the authority.
  static std::string dossierBytes(
      bool sealed, const std::function<void(dossier::DossierInput&)>& adjust = {}) {
    core::JsonWriter json;
    json.beginObject().key("SubmissionID").text("siegel-1").key("Caption").text("Anzeige").endObject();
    std::string metadata = json.take();
    std::string digest = *evidence::HashMetadata(metadata);
    auto token = stamper()(digest);
    EXPECT_TRUE(token) << token.error().message();
    dossier::DossierInput in;
    in.Platform = "instagram";
    in.PostType = "feed";
    in.Caption = "Anzeige";
    // An hour before GeneratedAt, so that the submission comes before the dossier.
    in.SubmittedAt = std::chrono::system_clock::now() - 1h;
    in.Facts.Platform = core::Platform::Instagram;
    in.Facts.Jurisdiction = "DE";
    in.Facts.Consideration = core::Consideration::Bezahlt;
    in.MetadataHash = digest;
    in.TimestampToken = token.value_or("");
    in.GeneratedAt = std::chrono::system_clock::now();
    in.MetadataJSON = metadata;
    in.SubmissionID = "siegel-1";
    // The page names the seal before it exists. It has to, because sealing only appends to the
    // file and can no longer change the page.
    in.Sealed = sealed;
    in.SealSubject = sealed ? sealer().subject() : "";
    // Runs last, so it can override any field. Metadata, hash and token are already fixed by then
    // and do not follow such a change.
    if (adjust) adjust(in);
    std::ostringstream out;
    auto generated = dossier::Generate(out, in);
    EXPECT_TRUE(generated) << generated.error().message();
    return out.str();
  }

  static inline testing::DevTSA* tsa_ = nullptr;
  static inline fs::path dir_;
  static inline std::shared_ptr<const seal::Sealer>* sealer_ = nullptr;
};

TEST_F(SealTest, SealedDossierIsValidForPdfsigAndCarriesItsCertificateAndTimeStamp) {
  const std::string original = dossierBytes(true);
  auto sealed = seal::sealPdf(sealer(), original, stamper());
  ASSERT_TRUE(sealed) << sealed.error().message();
  // An incremental update: the generated file stays byte for byte in front.
  ASSERT_GT(sealed->size(), original.size());
  EXPECT_EQ(sealed->substr(0, original.size()), original);
  const fs::path file = dir_ / "dossier.pdf";
  writeFile(file, *sealed);
  // qpdf checks the structure of the file, which a valid signature says nothing about.
  EXPECT_EQ(std::system(("qpdf --check " + file.string() + " >/dev/null 2>&1").c_str()), 0);

  std::string report = runCommand("pdfsig " + file.string() + " 2>&1");
  EXPECT_TRUE(contains(report, "  - Signature Validation: Signature is Valid.")) << report;
  EXPECT_TRUE(contains(report, "  - Signer Certificate Common Name: Testsiegel")) << report;
  EXPECT_TRUE(contains(report, "  - Signature Type: ETSI.CAdES.detached")) << report;
  EXPECT_TRUE(contains(report, "  - Signing Hash Algorithm: SHA-256")) << report;
  EXPECT_TRUE(contains(report, "  - Total document signed")) << report;
  // Exactly one signature, so the lines checked above can only be about this one.
  EXPECT_TRUE(contains(report, "Signature #1:") && !contains(report, "Signature #2:")) << report;

  // The page tells the reader about the seal and how to check it.
  const std::string text = testing::flatText(testing::pdfText(file));
  EXPECT_TRUE(contains(text, "Elektronisches Siegel: Diese Datei trägt ein elektronisches Siegel"))
      << text;
  EXPECT_TRUE(contains(text, "von O=Postwach Test, CN=Testsiegel;")) << text;
  EXPECT_TRUE(contains(text, "pdfsig dossier.pdf"));
  EXPECT_TRUE(contains(text, "„Signature Validation: Signature is Valid.“"));
  EXPECT_FALSE(contains(text, "NICHT elektronisch versiegelt"));

  // The signature: detached CMS over the byte range, verified by OpenSSL.
  SignedParts parts = signedParts(*sealed);
  ASSERT_FALSE(parts.signature.empty());
  writeFile(dir_ / "seal.p7s", parts.signature);
  writeFile(dir_ / "signed.bin", parts.content);
  // -binary stops OpenSSL from converting line endings, which would alter the digest. The
  // certificate is self-signed and so serves as its own CA, and -purpose any lifts the check for
  // an S/MIME signing certificate.
  std::string verified = runCommand(
      "openssl cms -verify -binary -inform DER -in " + (dir_ / "seal.p7s").string() +
      " -content " + (dir_ / "signed.bin").string() + " -CAfile " +
      (dir_ / "seal-cert.pem").string() + " -purpose any -out /dev/null 2>&1");
  EXPECT_TRUE(contains(verified, "CMS Verification successful")) << verified;
  std::string printed = runCommand("openssl cms -cmsout -print -inform DER -in " +
                                   (dir_ / "seal.p7s").string() + " 2>&1");
  EXPECT_TRUE(contains(printed, "object: contentType (1.2.840.113549.1.9.3)")) << printed;
  EXPECT_TRUE(contains(printed, "object: messageDigest (1.2.840.113549.1.9.4)"));
  EXPECT_TRUE(contains(printed, "object: id-smime-aa-signingCertificateV2 (1.2.840.113549.1.9.16.2.47)"));
  EXPECT_TRUE(contains(printed, "object: id-smime-aa-timeStampToken (1.2.840.113549.1.9.16.2.14)"));
  EXPECT_TRUE(contains(printed, "subject: O=Postwach Test, CN=Testsiegel"));
  // The printout lists the signed attributes first, so the position of this heading tells which
  // side an attribute is on. The certificate reference must be signed; the time-stamp can't be,
  // because it is made over the finished signature value.
  const std::size_t unsignedAt = printed.find("unsignedAttrs:");
  ASSERT_NE(unsignedAt, std::string::npos);
  EXPECT_LT(printed.find("id-smime-aa-signingCertificateV2"), unsignedAt);
  EXPECT_GT(printed.find("id-smime-aa-timeStampToken"), unsignedAt);

  // The attributes' contents, read with the C API.
  const auto* p = reinterpret_cast<const unsigned char*>(parts.signature.data());
  // Owns the parsed structure. The signer, attributes and strings taken from it below are
  // borrowed, so none of them is freed and cms has to outlive them.
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(parts.signature.size())),
      CMS_ContentInfo_free);
  ASSERT_NE(cms, nullptr);
  ASSERT_EQ(sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())), 1);
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
  ASSERT_NE(si, nullptr);
  // The time of the seal is the time-stamp's, not a claim of the signer.
  EXPECT_EQ(CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1), -1);
  // The three are contentType, messageDigest and signingCertificateV2, as found in the printout.
  // One more signed attribute would fail this check.
  EXPECT_EQ(CMS_signed_get_attr_count(si), 3);
  // signing-certificate-v2 names the seal certificate by its SHA-256.
  X509_ATTRIBUTE* certAttribute = CMS_signed_get_attr(
      si, CMS_signed_get_attr_by_NID(si, NID_id_smime_aa_signingCertificateV2, -1));
  ASSERT_NE(certAttribute, nullptr);
  ASN1_TYPE* certValue = X509_ATTRIBUTE_get0_type(certAttribute, 0);
  ASSERT_EQ(ASN1_TYPE_get(certValue), V_ASN1_SEQUENCE);
  // OpenSSL keeps a SEQUENCE in an ASN1_TYPE as its encoded bytes. That is enough to search for
  // the hash without decoding the structure.
  std::string certId(reinterpret_cast<const char*>(ASN1_STRING_get0_data(certValue->value.sequence)),
                     static_cast<std::size_t>(ASN1_STRING_length(certValue->value.sequence)));
  // Computes the expected hash independently: the certificate as DER, then its SHA-256 as 32 raw
  // bytes.
  std::string certDer = runCommand("openssl x509 -in " + (dir_ / "seal-cert.pem").string() +
                                   " -outform DER | openssl dgst -sha256 -binary");
  ASSERT_EQ(certDer.size(), 32u);
  EXPECT_TRUE(contains(certId, certDer)) << "certHash of the seal certificate";

  // The unsigned attribute holds the authority's token over the SHA-256 of
  // the signature value; openssl ts verifies it against the authority's CA.
  ASN1_OBJECT* stampOid = OBJ_txt2obj("1.2.840.113549.1.9.16.2.14", 1);
  int index = CMS_unsigned_get_attr_by_OBJ(si, stampOid, -1);
  ASN1_OBJECT_free(stampOid);
  ASSERT_GE(index, 0);
  ASN1_TYPE* tokenValue = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(si, index), 0);
  ASSERT_EQ(ASN1_TYPE_get(tokenValue), V_ASN1_SEQUENCE);
  // The bytes include the outer tag and length, so they form a complete token that can be written
  // to a file as it is.
  std::string token(reinterpret_cast<const char*>(ASN1_STRING_get0_data(tokenValue->value.sequence)),
                    static_cast<std::size_t>(ASN1_STRING_length(tokenValue->value.sequence)));
  writeFile(dir_ / "seal-stamp.tsr", token);
  const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
  const std::string signatureValue(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                   static_cast<std::size_t>(ASN1_STRING_length(value)));
  // The digest is recomputed from the signature value, which proves that the stamp belongs to this
  // very signature. -token_in is needed because the file holds a bare token and not a whole
  // time-stamp response.
  std::string stampVerified = runCommand(
      "openssl ts -verify -digest " + core::hexLower(core::sha256(signatureValue)) + " -in " +
      (dir_ / "seal-stamp.tsr").string() + " -token_in -CAfile " + tsa_->caFile().string() +
      " 2>&1");
  EXPECT_TRUE(contains(stampVerified, "Verification: OK")) << stampVerified;
  auto parsed = evidence::parseToken(token);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_TRUE(parsed->developmentAuthority);
}

// Four ways to alter a sealed file: a changed bit before the signature, edited page text, appended
// bytes and a changed byte after the signature. The third is reported differently because the
// signed bytes themselves stay intact.
TEST_F(SealTest, AnyChangedByteMakesTheSealInvalid) {
  auto sealed = seal::sealPdf(sealer(), dossierBytes(true), stamper());
  ASSERT_TRUE(sealed) << sealed.error().message();
  SignedParts parts = signedParts(*sealed);
  ASSERT_FALSE(parts.signature.empty());

  // One byte in the middle of the generated file, in the first range.
  std::string changed = *sealed;
  // Half of gapStart is well inside the first range. Flipping the lowest bit changes the byte
  // whatever its value is.
  const std::size_t at = parts.gapStart / 2;
  changed[at] = static_cast<char>(changed[at] ^ 0x01);
  writeFile(dir_ / "changed.pdf", changed);
  std::string report = runCommand("pdfsig " + (dir_ / "changed.pdf").string() + " 2>&1");
  EXPECT_TRUE(contains(report, "Signature Validation: Digest Mismatch.")) << report;
  EXPECT_FALSE(contains(report, "Signature is Valid.")) << report;

  // The page's text changed in an editor's way: qpdf writes the file out
  // with readable page content, one letter of the footer is changed, and
  // fix-qdf mends the lengths. A reader sees the new text; the seal fails.
  const fs::path qdf = dir_ / "qdf.pdf";
  writeFile(dir_ / "sealed.pdf", *sealed);
  ASSERT_EQ(std::system(("qpdf --qdf --object-streams=disable " + (dir_ / "sealed.pdf").string() +
                         " " + qdf.string()).c_str()),
            0);
  // The text is drawn as glyph numbers of the embedded font ("<0034…> Tj"):
  // one glyph of the first line drawn is swapped for another.
  std::string edited = readFile(qdf);
  const std::size_t shown = edited.find("> Tj");
  ASSERT_NE(shown, std::string::npos) << "page content as text";
  const std::size_t glyphs = edited.rfind('<', shown);
  ASSERT_NE(glyphs, std::string::npos);
  // Each glyph is four hex digits, so offset 4 from '<' is the last digit of the first one. For
  // "<0034" that is the '4', which becomes '1'. A digit that is already '1' becomes '2', so the
  // text differs in any case, and its length stays the same.
  char& digit = edited[glyphs + 4];
  digit = digit == '1' ? '2' : '1';
  writeFile(qdf, edited);
  ASSERT_EQ(std::system(("fix-qdf " + qdf.string() + " > " + (dir_ / "edited.pdf").string()).c_str()),
            0);
  // Shows that the edit is visible to a reader; otherwise the failed seal below would prove
  // little.
  EXPECT_NE(testing::pdfText(dir_ / "edited.pdf"), testing::pdfText(dir_ / "sealed.pdf"));
  report = runCommand("pdfsig " + (dir_ / "edited.pdf").string() + " 2>&1");
  // The signature has to be found still, so that the missing "Valid" means a failed check and not
  // a lost signature.
  EXPECT_TRUE(contains(report, "Signature #1:")) << report;
  EXPECT_FALSE(contains(report, "Signature is Valid.")) << report;

  // Bytes appended after the seal leave the signed range valid, and pdfsig
  // says that the signature does not cover the whole file.
  writeFile(dir_ / "appended.pdf", *sealed + "\n% Nachtrag\n");
  report = runCommand("pdfsig " + (dir_ / "appended.pdf").string() + " 2>&1");
  EXPECT_TRUE(contains(report, "  - Not total document signed")) << report;
  // The "Not total" line does not contain this text, because it differs right after the dash.
  EXPECT_FALSE(contains(report, "  - Total document signed")) << report;

  // A byte after the signature, in the second range, too.
  std::string tail = *sealed;
  // The last startxref belongs to the appended update, and it has to lie behind the signature for
  // this to test the second range. Its second letter becomes a capital, giving "sTartxref".
  const std::size_t trailer = tail.rfind("startxref");
  ASSERT_GT(trailer, parts.gapEnd);
  tail[trailer + 1] = 'T';
  writeFile(dir_ / "tail.pdf", tail);
  report = runCommand("pdfsig " + (dir_ / "tail.pdf").string() + " 2>&1");
  EXPECT_FALSE(contains(report, "Signature is Valid.")) << report;
}

// The file comes straight from the generator and never passes through sealPdf. The page must not
// mention pdfsig either, since there is no signature to check.
TEST_F(SealTest, UnsealedDossierSaysSo) {
  const fs::path file = dir_ / "unversiegelt.pdf";
  writeFile(file, dossierBytes(false));
  const std::string text = testing::flatText(testing::pdfText(file));
  EXPECT_TRUE(contains(text, "Kein Siegel: Dieses Dossier ist NICHT elektronisch versiegelt. "
                             "Änderungen an seinen Seiten lassen sich an der Datei allein nicht "
                             "erkennen"))
      << text;
  EXPECT_FALSE(contains(text, "pdfsig"));
  std::string report = runCommand("pdfsig " + file.string() + " 2>&1");
  EXPECT_TRUE(contains(report, "does not contain any signatures")) << report;
}

TEST_F(SealTest, AFailedTimeStampFailsTheSealWithItsOwnError) {
  const std::string original = dossierBytes(true);
  int calls = 0;
  // Stands in for the authority and always fails. One call means that sealPdf does not retry, and
  // 32 bytes means that it hands over a raw SHA-256 digest.
  auto sealed = seal::sealPdf(sealer(), original, [&](const std::string& digest)
                                                      -> core::Result<std::string> {
    ++calls;
    EXPECT_EQ(digest.size(), 32u);
    return std::unexpected(core::Error::explain(
        "Zeitstempel fehlgeschlagen: TSA nicht erreichbar",
        core::Error("connect refused", core::ErrorKind::Upstream)));
  });
  ASSERT_FALSE(sealed);
  EXPECT_EQ(calls, 1);
  // The kind comes from the inner error and the text from the outer one, so a caller can tell an
  // upstream failure while the user reads the German sentence.
  EXPECT_EQ(sealed.error().kind(), core::ErrorKind::Upstream);
  EXPECT_EQ(sealed.error().userText(), "Zeitstempel fehlgeschlagen: TSA nicht erreichbar");
}

// Archives run on several worker threads at once, each sealing its own
// dossier with the one Sealer.
TEST_F(SealTest, SealsMadeAtTheSameTimeAreEachValid) {
  // Made once before the threads start and only read by them, so the threads compete in sealing
  // alone.
  const std::string original = dossierBytes(true);
  constexpr int kThreads = 4, kEach = 3;
  // Sized in advance, so the outer vector never moves. Each thread appends to its own inner
  // vector, and no lock is needed.
  std::vector<std::vector<std::string>> results(kThreads);
  {
    // The threads join when this block ends, because a jthread joins in its destructor. Only after
    // that are the results read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto sealed = seal::sealPdf(sealer(), original, stamper());
          // An error is stored as text in place of the PDF. pdfsig then refuses that file, and the
          // failure shows up in the checks on the main thread.
          results[t].push_back(sealed ? *sealed : "Fehler: " + sealed.error().message());
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      const fs::path file = dir_ / ("parallel-" + std::to_string(t) + "-" + std::to_string(i) + ".pdf");
      writeFile(file, results[t][i]);
      std::string report = runCommand("pdfsig " + file.string() + " 2>&1");
      EXPECT_TRUE(contains(report, "Signature Validation: Signature is Valid.")) << report;
      EXPECT_TRUE(contains(report, "Total document signed")) << report;
    }
  }
}

// Input that is no PDF is refused before the stamper is asked, so no time-stamp is spent on it.
// The user gets a general message here, unlike after a failed time-stamp, which keeps its own.
TEST_F(SealTest, NoPdfIsNoSeal) {
  int calls = 0;
  auto sealed = seal::sealPdf(sealer(), "kein PDF", [&](const std::string&)
                                                        -> core::Result<std::string> {
    ++calls;
    return std::string("x");
  });
  ASSERT_FALSE(sealed);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(sealed.error().userText(), "Siegel konnte nicht angebracht werden");
}

// Whatever a user typed or the database holds — thousands of characters
// without a glyph and without a space, controls, bytes that are no UTF-8,
// a name of 140 letters in one piece — the dossier is made, passes qpdf's
// check, and its seal is valid.
TEST_F(SealTest, HostileTextStillGivesAValidSealedDossier) {
  std::string caption = "Anzeige ";
  // Encodes 1500 consecutive code points as four-byte UTF-8 by hand. For 0x1F300 the shifts give
  // F0 9F 8C 80.
  for (char32_t rune = 0x1F300; rune < 0x1F300 + 1500; ++rune) {
    caption += static_cast<char>(0xF0 | (rune >> 18));
    caption += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    caption += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    caption += static_cast<char>(0x80 | (rune & 0x3F));
  }
  // Starts at 1, so the controls include tab and line breaks but no zero byte.
  for (int c = 1; c < 32; ++c) caption += static_cast<char>(c);
  // Mixes bytes that can't occur in UTF-8, such as \xff, with well-formed sequences, so the text
  // has to be repaired in places and kept in others.
  caption += "\xff\xfe\xc0\x80\xed\xa0\x80 \xe2\x80\xae rechts \xe2\x80\x8b \xcc\x88";
  // One word far wider than a line, which forces a break where there is no space.
  caption += std::string(5000, 'W');
  const std::string longName(140, 'W');
  // The caption is replaced after stamping, so hash and token still belong to the small metadata.
  // What is tested is how the page is laid out, not the hash.
  const std::string pdf = dossierBytes(true, [&](dossier::DossierInput& in) {
    in.Caption = caption;
    // Even a short field gets bad bytes at its end, and \xc3 in the account name below opens a
    // two-byte sequence that never finishes.
    in.Participants = {{.Role = "influencer", .Name = longName + "\x01\xff", .Freigegeben = true,
                        .ApprovedAt = std::chrono::system_clock::now()}};
    in.Record = {.Version = 2,
                 .AccountID = "konto-1",
                 .AccountName = longName + "\x7f\xc3",
                 .ArchivedByUserID = "nutzer-1",
                 .ArchivedByEmail = longName + "@example.de",
                 .RulesSHA256Hex = std::string(64, 'a'),
                 .SoftwareVersion = "1.0.0"};
  });
  ASSERT_FALSE(pdf.empty());
  auto sealed = seal::sealPdf(sealer(), pdf, stamper());
  ASSERT_TRUE(sealed) << sealed.error().message();
  const fs::path file = dir_ / "feindlich.pdf";
  writeFile(file, *sealed);
  const std::string checked = runCommand("qpdf --check " + file.string() + " 2>&1");
  EXPECT_TRUE(contains(checked, "No syntax or stream encoding errors found")) << checked;
  const std::string report = runCommand("pdfsig " + file.string() + " 2>&1");
  EXPECT_TRUE(contains(report, "  - Signature Validation: Signature is Valid.")) << report;
  EXPECT_TRUE(contains(report, "  - Total document signed")) << report;
  const std::string text = runCommand("pdftotext " + file.string() + " - 2>&1");
  // A character the font can't show is printed as its code point in angle brackets, so the reader
  // still learns what was typed.
  EXPECT_TRUE(contains(text, "\u27E8U+1F300\u27E9")) << "the first unusual character as marker";
  // The legend adds the Unicode name to the marker.
  EXPECT_TRUE(contains(text, "\u27E8U+1F300\u27E9 = CYCLONE")) << "and in a legend";
}

}  // namespace
}  // namespace postwach
