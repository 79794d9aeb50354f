#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/hex.h"
#include "core/json.h"
#include "core/sha256.h"
#include "dossier/dossier.h"
#include "evidence/evidence.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/inprocess_tsa.h"
#include "support/process.h"
#include "support/readback.h"

namespace postwach::evidence {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::readFile;

// The development TSA, started once for the suite.
class TimestampTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    state_ = fs::temp_directory_path() / ("postwach-tsa-" + std::to_string(::getpid()));
    port_ = testing::freePort();
    tsa_ = new testing::ChildProcess(POSTWACH_DEVTSA, testing::environmentWith({}), "",
                                     {state_.string(), std::to_string(port_)});
    ASSERT_TRUE(testing::waitForPort(port_, 10s)) << tsa_->stderrText();
  }
  static void TearDownTestSuite() {
    delete tsa_;
    fs::remove_all(state_);
  }
  static std::string url(const std::string& mode) {
    return "http://127.0.0.1:" + std::to_string(port_) + mode;
  }
  static std::string digest() { return core::sha256("Metadaten eines Beitrags"); }
  static core::Result<std::string> stamp(const std::string& mode) {
    return HTTPTimestamper(url(mode)).Timestamp(core::Context::background(), digest());
  }

  static inline fs::path state_;
  static inline int port_ = 0;
  static inline testing::ChildProcess* tsa_ = nullptr;
};

TEST_F(TimestampTest, GrantedTokenVerifiesWithOpenSSL) {
  auto token = stamp("/tsr");
  ASSERT_TRUE(token) << token.error().message();
  auto parsed = parseToken(*token);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->hashAlgorithm, "SHA256");
  EXPECT_EQ(parsed->hashedMessage, digest());
  auto when = TimestampTime(*token);
  ASSERT_TRUE(when);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *when), 1min);

  // Anyone can check the token with standard tools and the TSA's CA.
  fs::path file = state_ / "token.tsr";
  std::ofstream(file, std::ios::binary) << *token;
  std::string command = "openssl ts -verify -digest " + core::hexLower(digest()) + " -in " +
                        file.string() + " -token_in -CAfile " + (state_ / "ca.pem").string() +
                        " >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::string otherDigest = "openssl ts -verify -digest " + core::hexLower(core::sha256("x")) +
                            " -in " + file.string() + " -token_in -CAfile " +
                            (state_ / "ca.pem").string() + " >/dev/null 2>&1";
  EXPECT_NE(std::system(otherDigest.c_str()), 0);
}

TEST_F(TimestampTest, AnswersOfTheAuthority) {
  struct Case {
    std::string mode;
    std::string message;  // empty: accepted; a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"/mods", ""},
      {"/nocerts", ""},
      {"/http500", "evidence: TSA-Status 500: TSA kaputt"},
      {"/otherdigest", "evidence: TSA-Antwort passt nicht zum angefragten Hash"},
      {"/sha512", "evidence: TSA-Antwort passt nicht zum angefragten Hash"},
      {"/nononce", "evidence: TSA-Antwort hat falsche oder fehlende Nonce"},
      {"/wrongnonce", "evidence: TSA-Antwort hat falsche oder fehlende Nonce"},
      {"/trailing", "evidence: TSA-Response parse: trailing data after TimeStampResp"},
      {"/badsig", "evidence: TSA-Response parse: token signature does not verify: "},
      {"/reject",
       "evidence: TSA-Response parse: TSA status rejection (2): \"Message digest algorithm is not "
       "supported.\"; failure info: badAlg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto token = stamp(c.mode);
    if (c.message.empty()) {
      ASSERT_TRUE(token) << token.error().message();
      EXPECT_TRUE(parseToken(*token));
      continue;
    }
    ASSERT_FALSE(token);
    if (c.message.ends_with(": ")) {
      EXPECT_EQ(token.error().message().rfind(c.message, 0), 0u) << token.error().message();
    } else {
      EXPECT_EQ(token.error().message(), c.message);
    }
  }
}

TEST_F(TimestampTest, StoppedContextCancelsTheExchange) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto token = HTTPTimestamper(url("/hang")).Timestamp(core::Context{.stop = stop.get_token()}, digest());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "evidence: TSA-Request fehlgeschlagen: context canceled");
  EXPECT_TRUE(core::isError(token.error(), core::ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// A malformed or huge Content-Length is answered, and the authority keeps
// serving.
TEST_F(TimestampTest, DevelopmentAuthoritySurvivesBadRequests) {
  struct Case {
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"Content-Length: abc\r\n", 400},
      {"Content-Length: -1\r\n", 400},
      {"Content-Length: \r\n", 400},
      {"Content-Length: 5, 5\r\n", 400},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", 400},
      {"Content-Length: 10000000\r\n", 413},
      {"Content-Length: 99999999999999999999999999\r\n", 413},
      {"X-Big: " + std::string(20000, 'a') + "\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.substr(0, 60));
    testing::HttpConnection connection(port_);
    connection.send("POST /tsr HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n");
    EXPECT_EQ(connection.read().status, c.status);
  }
  auto token = stamp("/tsr");
  EXPECT_TRUE(token) << token.error().message() << "\n" << tsa_->stderrText();
}

TEST_F(TimestampTest, TimeoutOptionEndsTheExchange) {
  auto started = std::chrono::steady_clock::now();
  auto token = HTTPTimestamper(url("/hang"), {.timeout = 300ms})
                   .Timestamp(core::Context::background(), digest());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message().rfind("evidence: TSA-Request fehlgeschlagen: ", 0), 0u)
      << token.error().message();
  EXPECT_NE(token.error().message().find("timed out"), std::string::npos)
      << token.error().message();
  EXPECT_FALSE(core::isError(token.error(), core::ErrCanceled));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

// With trust anchors a token is accepted only when its signer chains to one
// of them; the reason of a refusal is told in German.
TEST_F(TimestampTest, TokensAreCheckedAgainstTheTrustAnchors) {
  const fs::path stranger = state_ / "fremd.pem";
  std::string makeStranger =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
      "/CN=Fremde-CA -keyout " + (state_ / "fremd.key").string() + " -out " + stranger.string() +
      " >/dev/null 2>&1";
  ASSERT_EQ(std::system(makeStranger.c_str()), 0);
  const fs::path leafAndCA = state_ / "tsa-und-ca.pem";
  std::ofstream(leafAndCA) << readFile(state_ / "tsa.pem") << readFile(state_ / "ca.pem");

  struct Case {
    std::string mode;
    fs::path anchors;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"/tsr", state_ / "ca.pem", ""},
      {"/mods", state_ / "ca.pem", ""},
      // The authority's own certificate may be the anchor, and supplies the
      // signer for a token that carries none.
      {"/nocerts", leafAndCA, ""},
      {"/tsr", stranger,
       "Zeitstempel abgelehnt: das Zertifikat des Zeitstempeldienstes führt zu keinem "
       "Vertrauensanker aus TSA_TRUST_ANCHORS_FILE ("},
      {"/nocerts", state_ / "ca.pem",
       "Zeitstempel abgelehnt: das Token enthält das Zertifikat des Zeitstempeldienstes nicht, "
       "und es steht auch nicht in TSA_TRUST_ANCHORS_FILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.anchors.filename().string());
    auto anchors = LoadTrustAnchors(c.anchors.string());
    ASSERT_TRUE(anchors) << anchors.error().message();
    HTTPTimestamper timestamper(url(c.mode), {.anchors = *anchors});
    EXPECT_TRUE(timestamper.ChecksTrust());
    auto token = timestamper.Timestamp(core::Context::background(), digest());
    if (c.refusal.empty()) {
      EXPECT_TRUE(token) << token.error().message();
      continue;
    }
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().userText().rfind(c.refusal, 0), 0u) << token.error().userText();
    EXPECT_EQ(token.error().kind(), core::ErrorKind::Upstream);
  }
  EXPECT_FALSE(HTTPTimestamper(url("/tsr")).ChecksTrust());
}

// A token must be signed by the authority it names, with a certificate
// for time-stamping: the same TSTInfo signed again by another anchored
// certificate is refused, as openssl ts -verify refuses it.
TEST_F(TimestampTest, ATokenSignedByAnotherAuthorityThanItNamesIsRefused) {
  const fs::path dir = state_ / "umsigniert";
  fs::create_directories(dir);
  const std::string d = dir.string() + "/";
  std::ofstream(dir / "daten", std::ios::binary) << "Metadaten eines Beitrags";
  const std::string make =
      "cd " + d + " && openssl ts -query -data daten -sha256 -cert -out anfrage.tsq 2>/dev/null && "
      "curl -sf --data-binary @anfrage.tsq -H 'Content-Type: application/timestamp-query' " +
      url("/tsr") + " -o antwort.tsr && "
      "openssl ts -reply -in antwort.tsr -token_out -out echt.tok 2>/dev/null && "
      "openssl cms -verify -noverify -inform DER -in echt.tok -binary -out tstinfo.der "
      "2>/dev/null && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN=Anderer-Dienst -addext extendedKeyUsage=critical,timeStamping "
      "-keyout anderer.key -out anderer.pem 2>/dev/null && "
      "openssl cms -sign -binary -nodetach -cades -nosmimecap -md sha256 "
      "-econtent_type id-smime-ct-TSTInfo -in tstinfo.der -signer anderer.pem "
      "-inkey anderer.key -outform DER -out fremd.tok && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN=Ohne-Zeitstempel-EKU -keyout ohne-eku.key -out ohne-eku.pem 2>/dev/null && "
      "openssl cms -sign -binary -nodetach -cades -nosmimecap -md sha256 "
      "-econtent_type id-smime-ct-TSTInfo -in tstinfo.der -signer ohne-eku.pem "
      "-inkey ohne-eku.key -outform DER -out ohne-eku.tok";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string request = readFile(dir / "anfrage.tsq");
  auto named = parseToken(readFile(dir / "echt.tok"));
  ASSERT_TRUE(named) << named.error().message();
  ASSERT_FALSE(named->tsaName.empty()) << "the authority names itself in its tokens";

  // The genuine token passes with the authority's CA as anchor.
  auto genuineAnchors = LoadTrustAnchors((state_ / "ca.pem").string());
  ASSERT_TRUE(genuineAnchors);
  auto genuine = VerifyToken(**genuineAnchors, readFile(dir / "echt.tok"), request);
  EXPECT_TRUE(genuine) << genuine.error().message();

  // The re-signed one names the development authority but is signed by
  // another certificate, even when that certificate is itself an anchor.
  auto otherAnchors = LoadTrustAnchors((dir / "anderer.pem").string());
  ASSERT_TRUE(otherAnchors);
  auto forged = VerifyToken(**otherAnchors, readFile(dir / "fremd.tok"), request);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().userText(),
            "Zeitstempel abgelehnt: der Name des Dienstes im Token passt nicht zu seinem "
            "Zertifikat");
  EXPECT_EQ(forged.error().kind(), core::ErrorKind::Upstream);
  // A certificate not meant for time-stamping is refused even as an anchor.
  auto withoutEKU = LoadTrustAnchors((dir / "ohne-eku.pem").string());
  ASSERT_TRUE(withoutEKU);
  auto unfit = VerifyToken(**withoutEKU, readFile(dir / "ohne-eku.tok"), request);
  ASSERT_FALSE(unfit);
  EXPECT_EQ(unfit.error().userText(),
            "Zeitstempel abgelehnt: das Zertifikat des Zeitstempeldienstes ist nicht für "
            "Zeitstempel bestimmt (erweiterte Schlüsselverwendung timeStamping fehlt)");
  const std::string reader = "cd " + d +
                             " && openssl ts -verify -queryfile anfrage.tsq -in fremd.tok "
                             "-token_in -CAfile anderer.pem >/dev/null 2>&1";
  EXPECT_NE(std::system(reader.c_str()), 0) << "openssl refuses it too";
}

TEST(TrustAnchorsFile, UnusableFilesAreRefused) {
  const fs::path dir = fs::temp_directory_path() / ("postwach-anchors-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "leer.pem") << "";
  std::ofstream(dir / "text.pem") << "kein Zertifikat\n";
  std::ofstream(dir / "kaputt.pem") << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::pair<std::string, std::string> cases[] = {
      {"fehlt.pem", "nicht lesbar"},
      {"leer.pem", "enthält kein Zertifikat"},
      {"text.pem", "enthält kein Zertifikat"},
      {"kaputt.pem", "kein gültiges PEM-Zertifikat"},
  };
  for (const auto& [name, message] : cases) {
    auto anchors = LoadTrustAnchors((dir / name).string());
    ASSERT_FALSE(anchors) << name;
    EXPECT_EQ(anchors.error().message(), (dir / name).string() + ": " + message);
  }
  fs::remove_all(dir);
}

// A dossier renders every line, passes qpdf's check, and carries the hashed
// metadata and the token so that standard tools alone verify it.
TEST_F(TimestampTest, DossierRendersAndVerifiesItself) {
  core::JsonWriter json;
  json.beginObject().key("caption").text("Grüße <3").endObject();
  std::string metadata = json.take();
  std::string digest = *HashMetadata(metadata);
  auto token = HTTPTimestamper(url("/tsr")).Timestamp(core::Context::background(), digest);
  ASSERT_TRUE(token) << token.error().message();

  dossier::DossierInput input{
      .Platform = "instagram",
      .PostType = "feed",
      .Caption = "Sommer am Märchensee – „größter“ Spaß für 5 € 🎉 " + std::string(3000, 'w') +
                 " Ende der Caption",
      .SubmittedAt = std::chrono::system_clock::now() - 1h,
      .Facts = {.Platform = core::Platform::Instagram, .Jurisdiction = "DE",
                .Consideration = core::Consideration::Bezahlt,
                .DisclosurePresent = false, .DisclosureWording = "", .DisclosureBeforeCut = false},
      .Findings = {{.RuleID = "bezahlt-ohne-kennzeichnung", .RuleVersion = 2,
                    .Severity = core::Severity::Hoch,
                    .Title = "Bezahlte Kooperation ohne Werbekennzeichnung", .Fix = "Kennzeichnen.",
                    .Sources = {"§ 5a Abs. 4 UWG", "BGH I ZR 90/20"}},
                   {.RuleID = "ohne-quellen", .RuleVersion = 1, .Severity = core::Severity::Niedrig,
                    .Title = "Hinweis", .Fix = "Nichts.", .Sources = {}}},
      .Participants = {{.Role = "marke", .Name = "Marke AG", .Vorgegeben = true, .Freigegeben = true}},
      .AssetSHA256 = core::sha256("bild"),
      .MetadataHash = digest,
      .TimestampToken = *token,
      .GeneratedAt = std::chrono::system_clock::now(),
      .MetadataJSON = metadata};
  fs::path pdf = state_ / "dossier.pdf";
  {
    std::ofstream out(pdf, std::ios::binary);
    auto ok = dossier::Generate(out, input);
    ASSERT_TRUE(ok) << ok.error().message();
  }
  EXPECT_EQ(std::system(("qpdf --check " + pdf.string() + " >/dev/null 2>&1").c_str()), 0);
  std::string text = testing::runCommand("pdftotext " + pdf.string() + " -");
  for (const std::string& line :
       {std::string("Nachweis-Dossier"), std::string("Erzeugt am "), std::string("Beitrag"),
        std::string("Plattform: instagram Typ: feed"), std::string("Eingereicht am: "),
        std::string("Caption: Sommer am Märchensee – „größter“ Spaß für 5 € ⟨U+1F389⟩"),
        std::string("⟨U+1F389⟩ = PARTY POPPER"),
        std::string("Ende der Caption"),
        std::string("Vorhanden: nein Wortlaut: \"\" Vor Kürzung sichtbar: nein"),
        std::string("bezahlt-ohne-kennzeichnung v2 — Bezahlte Kooperation ohne Werbekennzeichnung (hoch)"),
        std::string("Korrektur: Kennzeichnen."), std::string("Fundstellen: § 5a Abs. 4 UWG; BGH I ZR 90/20"),
        std::string("marke: Marke AG (vorgegeben: ja, freigegeben: ja)"),
        std::string("Asset-Hash (SHA-256): " + core::hexLower(core::sha256("bild"))),
        std::string("Metadaten-Hash (SHA-256): " + core::hexLower(digest)),
        std::string("RFC-3161-Zeitstempel: "), std::string(" UTC"),
        std::string("Dieses Dossier dokumentiert die durchgeführte Prüfung.")}) {
    // Lines too wide for the page continue on the next: compared across breaks.
    EXPECT_NE(testing::flatText(text).find(line), std::string::npos) << line;
  }
  // The finding without sources prints no sources line; the long caption
  // loses nothing over its pages.
  EXPECT_EQ(text.find("Fundstellen: \n"), std::string::npos);
  // The long word runs over a page break, past the legend and the footer.
  std::string joined;
  for (const std::string& line : testing::textLines(text)) {
    std::string_view rest = line;
    while (rest.starts_with("\f")) rest.remove_prefix(1);
    if (!rest.empty() && rest.find_first_not_of('w') == std::string_view::npos) joined += rest;
    if (rest.starts_with("w") && rest.ends_with("w Ende der Caption")) joined += rest;
  }
  EXPECT_EQ(joined, std::string(3000, 'w') + " Ende der Caption");

  // Empty sections.
  input.Findings.clear();
  input.Participants.clear();
  input.AssetSHA256.clear();
  input.Caption = "Kurz";
  input.Facts.DisclosureWording = "";
  fs::path empty = state_ / "leer.pdf";
  {
    std::ofstream out(empty, std::ios::binary);
    ASSERT_TRUE(dossier::Generate(out, input));
  }
  std::string emptyText = testing::runCommand("pdftotext " + empty.string() + " -");
  for (const char* line : {"Keine Findings.", "Keine Beteiligten hinterlegt.",
                           "Asset-Hash: kein Asset hinterlegt (reine Caption-Prüfung)"}) {
    EXPECT_NE(emptyText.find(line), std::string::npos) << line;
  }
  EXPECT_NE(testing::runCommand("pdfinfo " + pdf.string()).find("Nachweis-Dossier"),
            std::string::npos);
  EXPECT_GE(
      std::stoi(testing::runCommand("pdfinfo " + pdf.string() + " | awk '/^Pages:/ {print $2}'")),
      2);

  // Verification with standard tools alone.
  fs::path out = state_ / "auszug";
  fs::create_directories(out);
  ASSERT_EQ(std::system(("cd " + out.string() + " && qpdf --show-attachment=metadatum.json " +
                         pdf.string() + " > metadatum.json && qpdf --show-attachment=zeitstempel.tsr " +
                         pdf.string() + " > zeitstempel.tsr").c_str()),
            0);
  EXPECT_EQ(readFile(out / "metadatum.json"), metadata);
  EXPECT_EQ(readFile(out / "zeitstempel.tsr"), *token);
  EXPECT_NE(testing::runCommand("openssl dgst -sha256 " + (out / "metadatum.json").string())
                .find(core::hexLower(digest)),
            std::string::npos);
  EXPECT_EQ(std::system(("openssl ts -verify -data " + (out / "metadatum.json").string() + " -in " +
                         (out / "zeitstempel.tsr").string() + " -token_in -CAfile " +
                         (state_ / "ca.pem").string() + " >/dev/null 2>&1").c_str()),
            0);
}

// The attachments are built in memory (a broken temporary directory does not
// matter) and must prove the printed hash; otherwise nothing is written.
TEST_F(TimestampTest, DossierAttachmentsMustMatchThePrintedHash) {
  const std::string metadata = R"({"caption":"Werbung für Rucksäcke"})";
  const std::string digest = *HashMetadata(metadata);
  auto token = HTTPTimestamper(url("/tsr")).Timestamp(core::Context::background(), digest);
  auto otherToken = HTTPTimestamper(url("/tsr")).Timestamp(core::Context::background(),
                                                           core::sha256("anderes"));
  ASSERT_TRUE(token && otherToken);
  const dossier::DossierInput good{.Platform = "tiktok",
                                   .MetadataHash = digest,
                                   .TimestampToken = *token,
                                   .MetadataJSON = metadata};

  const char* tmpdir = std::getenv("TMPDIR");
  std::string savedTmpdir = tmpdir ? tmpdir : "";
  ::setenv("TMPDIR", "/nonexistent/postwach", 1);
  std::ostringstream pdf;
  auto ok = dossier::Generate(pdf, good);
  tmpdir ? ::setenv("TMPDIR", savedTmpdir.c_str(), 1) : ::unsetenv("TMPDIR");
  ASSERT_TRUE(ok) << ok.error().message();
  fs::path file = state_ / "im-speicher.pdf";
  std::ofstream(file, std::ios::binary) << pdf.str();
  EXPECT_EQ(testing::runCommand("qpdf --show-attachment=zeitstempel.tsr " + file.string()), *token);
  EXPECT_EQ(testing::runCommand("qpdf --show-attachment=metadatum.json " + file.string()),
            metadata);

  const std::string hex = core::hexLower(digest);
  struct Case {
    const char* name;
    dossier::DossierInput input;
    std::string message;
  };
  Case cases[] = {
      {"other metadata", good,
       "dossier: anhänge prüfen: metadatum.json hat SHA-256 " +
           core::sha256Hex(metadata + " ") + ", gedruckt ist " + hex},
      {"token for another hash", good,
       "dossier: anhänge prüfen: zeitstempel.tsr stempelt SHA256 " +
           core::sha256Hex("anderes") + ", gedruckt ist " + hex},
      {"no metadata", good, "dossier: anhänge prüfen: metadatum.json fehlt"},
  };
  cases[0].input.MetadataJSON += " ";
  cases[1].input.TimestampToken = *otherToken;
  cases[2].input.MetadataJSON.clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream sink;
    auto bad = dossier::Generate(sink, c.input);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), c.message);
    EXPECT_TRUE(sink.str().empty());
  }
}

struct TokenFields {
  std::string policy;
  std::string serialHex;
  int serialBits = 0;
};

TokenFields tokenFields(const std::string& token) {
  TokenFields out;
  const auto* p = reinterpret_cast<const unsigned char*>(token.data());
  PKCS7* pkcs7 = d2i_PKCS7(nullptr, &p, static_cast<long>(token.size()));
  TS_TST_INFO* info = pkcs7 ? PKCS7_to_TS_TST_INFO(pkcs7) : nullptr;
  if (info) {
    char oid[128];
    OBJ_obj2txt(oid, sizeof oid, TS_TST_INFO_get_policy_id(info), 1);
    out.policy = oid;
    BIGNUM* serial = ASN1_INTEGER_to_BN(TS_TST_INFO_get_serial(info), nullptr);
    out.serialBits = BN_num_bits(serial);
    char* hex = BN_bn2hex(serial);
    out.serialHex = hex;
    OPENSSL_free(hex);
    BN_free(serial);
  }
  TS_TST_INFO_free(info);
  PKCS7_free(pkcs7);
  return out;
}

// Restarting the development authority on its state directory keeps the
// certificate; its serial numbers must not start again. Its policy lies in
// the arc reserved for documentation.
TEST(DevelopmentAuthority, SerialsDoNotRepeatAfterARestart) {
  fs::path state =
      fs::temp_directory_path() / ("postwach-tsa-neustart-" + std::to_string(::getpid()));
  std::vector<std::string> serials;
  for (int run = 0; run < 2; ++run) {
    int port = testing::freePort();
    testing::ChildProcess tsa(POSTWACH_DEVTSA, testing::environmentWith({}), "",
                              {state.string(), std::to_string(port)});
    ASSERT_TRUE(testing::waitForPort(port, 10s)) << tsa.stderrText();
    HTTPTimestamper timestamper("http://127.0.0.1:" + std::to_string(port) + "/tsr");
    for (int i = 0; i < 2; ++i) {
      auto token = timestamper.Timestamp(core::Context::background(), core::sha256("x"));
      ASSERT_TRUE(token) << token.error().message();
      TokenFields fields = tokenFields(*token);
      EXPECT_EQ(fields.policy, "1.3.6.1.4.1.32473.1.1");
      EXPECT_GT(fields.serialBits, 64);
      serials.push_back(fields.serialHex);
    }
  }
  fs::remove_all(state);
  std::set<std::string> distinct(serials.begin(), serials.end());
  EXPECT_EQ(distinct.size(), serials.size())
      << serials[0] << " " << serials[1] << " " << serials[2] << " " << serials[3];
}

TEST(Dossier, InputChecksAndEmptySections) {
  dossier::DossierInput input{.Platform = "", .MetadataHash = "", .TimestampToken = ""};
  std::ostringstream sink;
  EXPECT_EQ(dossier::Generate(sink, input).error().message(), "dossier: submission.platform fehlt");
  input.Platform = "tiktok";
  EXPECT_EQ(dossier::Generate(sink, input).error().message(), "dossier: timestamp token fehlt");
  input.TimestampToken = "kaputt";
  EXPECT_EQ(dossier::Generate(sink, input).error().message(), "dossier: metadata hash fehlt");
  input.MetadataHash = core::sha256("x");
  auto bad = dossier::Generate(sink, input);
  EXPECT_EQ(bad.error().message().rfind("dossier: timestamp token: evidence: timestamp token parse: ", 0), 0u);
  EXPECT_TRUE(sink.str().empty());

}

TEST(Timestamp, RequestProblems) {
  auto shortDigest = HTTPTimestamper("http://127.0.0.1:1/tsr")
                         .Timestamp(core::Context::background(), std::string(31, 'x'));
  ASSERT_FALSE(shortDigest);
  EXPECT_EQ(shortDigest.error().message(),
            "evidence: timestamp erwartet einen SHA-256-Digest (32 Bytes), bekam 31");
  auto badURL = HTTPTimestamper("kaputt://adresse").Timestamp(core::Context::background(),
                                                              core::sha256("x"));
  ASSERT_FALSE(badURL);
  EXPECT_EQ(badURL.error().message().rfind("evidence: request bauen: ", 0), 0u)
      << badURL.error().message();
  auto refused = HTTPTimestamper("http://127.0.0.1:1/tsr").Timestamp(core::Context::background(),
                                                                     core::sha256("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("evidence: TSA-Request fehlgeschlagen: ", 0), 0u);
  // Credentials in the address are sent, never shown.
  const std::pair<std::string, std::string> shown[] = {
      {"", "https://freetsa.org/tsr"},
      {"http://tsa.example/tsr", "http://tsa.example/tsr"},
      {"https://kunde:geheim@tsa.example:8443/tsr?a=1", "https://tsa.example:8443/tsr?a=1"},
      {"https://a%40b:p%40ss@tsa.example", "https://tsa.example/"},
      {"http://tsa.example/pfad@mit-at", "http://tsa.example/pfad@mit-at"},
      // A password with a bare "/" or "@" makes an address libcurl cannot
      // read; nothing of it is shown.
      {"https://kunde:pa/ss@tsa.example/tsr", "(Adresse nicht lesbar)"},
      {"https://kunde:p@ss@tsa.example/tsr", "(Adresse nicht lesbar)"},
  };
  for (const auto& [configured, expected] : shown) {
    EXPECT_EQ(NewHTTPTimestamper(configured)->shownURL(), expected) << configured;
  }

  auto garbage = TimestampTime("kein Token");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message().rfind("evidence: timestamp token parse: ", 0), 0u);
}

// The token of a DER TimeStampResp as OpenSSL encodes it; empty when there
// is none.
std::string tokenOf(const std::string& response) {
  const auto* p = reinterpret_cast<const unsigned char*>(response.data());
  TS_RESP* resp = d2i_TS_RESP(nullptr, &p, static_cast<long>(response.size()));
  PKCS7* token = resp ? TS_RESP_get_token(resp) : nullptr;
  unsigned char* der = nullptr;
  int n = token ? i2d_PKCS7(token, &der) : 0;
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n > 0 ? n : 0));
  OPENSSL_free(der);
  TS_RESP_free(resp);
  return out;
}

// The genTime of a token as it stands in its TSTInfo, "YYYYMMDDhhmmssZ".
std::string writtenGenTime(const std::string& token) {
  const auto* p = reinterpret_cast<const unsigned char*>(token.data());
  PKCS7* pkcs7 = d2i_PKCS7(nullptr, &p, static_cast<long>(token.size()));
  TS_TST_INFO* info = pkcs7 ? PKCS7_to_TS_TST_INFO(pkcs7) : nullptr;
  const ASN1_GENERALIZEDTIME* time = info ? TS_TST_INFO_get_time(info) : nullptr;
  std::string out = time ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                                       static_cast<std::size_t>(ASN1_STRING_length(time)))
                         : std::string();
  TS_TST_INFO_free(info);
  PKCS7_free(pkcs7);
  return out;
}

// A genTime outside the years 2000 to 2200 comes from a broken or forged
// clock and proves nothing; the token is refused in a reply and alone, also
// where the system clock could not even hold the time.
TEST(TimestampToken, GenTimeOutsideTheAcceptedYearsIsRefused) {
  using namespace std::chrono;
  struct Case {
    sys_seconds genTime;
    std::string shown;  // as the message shows it
    bool accepted;
  };
  const Case cases[] = {
      {sys_days{1014y / December / 15} + 10h + 6min, "1014-12-15T10:06:00Z", false},
      {sys_days{1969y / December / 31} + 23h + 59min + 59s, "1969-12-31T23:59:59Z", false},
      {sys_days{1970y / January / 1}, "1970-01-01T00:00:00Z", false},
      {sys_days{1999y / December / 31} + 23h + 59min + 59s, "1999-12-31T23:59:59Z", false},
      {sys_days{2000y / January / 1}, "2000-01-01T00:00:00Z", true},
      {sys_days{2026y / March / 14} + 9h + 26min + 53s, "2026-03-14T09:26:53Z", true},
      {sys_days{2200y / December / 31} + 23h + 59min + 59s, "2200-12-31T23:59:59Z", true},
      {sys_days{2201y / January / 1}, "2201-01-01T00:00:00Z", false},
      {sys_days{2262y / April / 12}, "2262-04-12T00:00:00Z", false},
      {sys_days{2600y / July / 1} + 12h, "2600-07-01T12:00:00Z", false},
      {sys_days{9999y / December / 31} + 23h + 59min + 59s, "9999-12-31T23:59:59Z", false},
  };
  testing::InProcessTSA authority(9, {{"CN", "Test-TSA"}}, "1.3.6.1.4.1.32473.1.1");
  auto request =
      encodeRequest(core::sha256("Metadaten eines Beitrags"), "\x01\x02\x03\x04\x05\x06\x07\x08");
  ASSERT_TRUE(request) << request.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    authority.setGenTime(static_cast<long>(c.genTime.time_since_epoch().count()));
    const std::string response = authority.respond(*request);
    const std::string token = tokenOf(response);
    ASSERT_FALSE(token.empty());
    // The authority wrote the time asked for.
    std::string written = c.shown;
    std::erase_if(written, [](char ch) { return ch == '-' || ch == ':' || ch == 'T'; });
    ASSERT_EQ(writtenGenTime(token), written);

    auto replied = parseResponse(response);
    auto alone = parseToken(token);
    auto when = TimestampTime(token);
    if (c.accepted) {
      ASSERT_TRUE(replied) << replied.error().message();
      ASSERT_TRUE(alone) << alone.error().message();
      ASSERT_TRUE(when) << when.error().message();
      EXPECT_TRUE(replied->genTime == c.genTime);
      EXPECT_TRUE(alone->genTime == c.genTime);
      EXPECT_TRUE(*when == c.genTime);
      continue;
    }
    const std::string message = "TSTInfo genTime " + c.shown + " is outside the years 2000 to 2200";
    ASSERT_FALSE(replied);
    EXPECT_EQ(replied.error().message(), message);
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().message(), message);
    ASSERT_FALSE(when);
    EXPECT_EQ(when.error().message(), "evidence: timestamp token parse: " + message);
  }
}

// The status of a refusal is named exactly, also when it does not fit into
// 64 bits.
TEST(TimestampReply, StatusValues) {
  struct Case {
    std::string status;  // content octets of the INTEGER
    std::string message;
  };
  const Case cases[] = {
      {std::string("\x02", 1), "TSA status rejection (2)"},
      {std::string("\x07", 1), "TSA status unknown (7)"},
      {std::string("\xff", 1), "TSA status unknown (-1)"},
      {std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8),
       "TSA status unknown (9223372036854775807)"},
      {std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8),
       "TSA status unknown (-9223372036854775808)"},
      {std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00", 9), "TSA status out of range"},
      {std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x01", 9), "TSA status out of range"},
      {std::string("\xfe\xff\xff\xff\xff\xff\xff\xff\xff", 9), "TSA status out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // TimeStampResp { PKIStatusInfo { status } } without a token.
    std::string integer = "\x02" + std::string(1, static_cast<char>(c.status.size())) + c.status;
    std::string info = "\x30" + std::string(1, static_cast<char>(integer.size())) + integer;
    std::string reply = "\x30" + std::string(1, static_cast<char>(info.size())) + info;
    auto parsed = parseResponse(reply);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

TEST(HashMetadata, StableAndSensitive) {
  auto encode = [](const std::string& caption) {
    core::JsonWriter json;
    json.beginObject().key("caption").text(caption).key("findings").textList({}).endObject();
    return json.take();
  };
  std::string a = encode("Neu <3 & mehr");
  EXPECT_EQ(a, R"({"caption":"Neu \u003c3 \u0026 mehr","findings":[]})");
  EXPECT_EQ(*HashMetadata(a), *HashMetadata(encode("Neu <3 & mehr")));
  EXPECT_NE(*HashMetadata(a), *HashMetadata(encode("Neu <3 & mehR")));
  EXPECT_EQ(HashMetadata(a)->size(), 32u);
}

}  // namespace
}  // namespace postwach::evidence
