// The dossier as a law firm files it, read back with pdftotext, pdfimages,
// qpdf and openssl: footer on every page, the authority's details, the
// still image, the verification commands run as printed, one time zone.
#include "dossier/dossier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "core/context.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/sha256.h"
#include "evidence/evidence.h"
#include "support/devtsa.h"
#include "support/files.h"
#include "support/images.h"
#include "support/inprocess_tsa.h"
#include "support/readback.h"
#include "support/text.h"

namespace postwach {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The same ID goes into the stamped metadata and into DossierInput, and the tests look for it
// again in the printed footers. One constant keeps the three places in step.
const std::string kSubmissionID = "3f2b9c1e-7a4d-4e8f-9b21-5c6d7e8f9a0b";

using testing::contains;
using testing::flatText;
using testing::pdfImages;
using testing::pdfPageCount;
using testing::pdfPageText;
using testing::pdfText;
using testing::printedCommands;
using testing::readFile;
using testing::runCommand;
using testing::textLines;

// The time as the dossier should print it: local zone, with its name.
std::string localSeconds(std::time_t t) {
  // The conversion uses the zone in force at the moment of the call. A test that sets a
  // ScopedTimeZone has to call this while that object lives, or the expected text differs from the
  // printed one by the zone's offset.
  std::tm parts{};
  localtime_r(&t, &parts);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%d.%m.%Y %H:%M:%S %Z", &parts);
  return buffer;
}

// Sets TZ for the whole process while the object lives and puts the former state back when it goes
// out of scope. The environment is shared by all threads and inherited by child processes, so keep
// it to tests that run nothing else in parallel.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The value is copied before the setenv below, since the pointer from getenv may no longer be
    // valid once the variable is changed.
    if (const char* current = std::getenv("TZ")) saved_ = current;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // An empty optional means that TZ was not set before, so it is unset again. Setting it to an
    // empty string instead would not restore that state: an empty TZ is a zone of its own, not the
    // system default.
    saved_ ? ::setenv("TZ", saved_->c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// A token signed by a self-made authority: organisation and policy given,
// the certificate included.
std::string foreignToken(const std::string& digest, const char* organization,
                         const char* policyOID) {
  // The digest passed in is the one the dossier's metadata has, so the token fits that metadata
  // although another authority signs it. Neither the request nor the parsed response is checked
  // before it is dereferenced: callers must pass a digest that can be encoded.
  testing::InProcessTSA authority(5, {{"O", organization}, {"CN", "Zeitstempel 1"}}, policyOID);
  auto request = evidence::encodeRequest(digest, std::string(8, '\x02'));
  // DossierInput takes the bare token, not the whole answer of the authority, so the token's DER
  // is taken out of the parsed response.
  return evidence::parseResponse(authority.respond(*request))->der;
}

// One authority and one directory serve the whole suite. A test starts from input(), which yields
// a complete and really stamped dossier, changes the fields it is about, renders with write() and
// reads the PDF back with external tools. Tests share the directory, so each needs file and folder
// names of its own; a loop that reuses a name must read the PDF before the next round overwrites
// it.
class DossierTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite: input() needs tsa_ and write() needs dir_, so
  // neither may be called from a static initialiser.
  static void SetUpTestSuite() {
    tsa_ = new testing::DevTSA(POSTWACH_DEVTSA);
    dir_ = testing::makeTempDir("postwach-dossier");
  }
  // Runs after the last test, so the PDFs and work folders of earlier tests stay on disk until the
  // suite ends.
  static void TearDownTestSuite() {
    delete tsa_;
    fs::remove_all(dir_);
  }

  // Metadata with the given caption, hashed and stamped by the authority.
  static dossier::DossierInput input(const std::string& caption, const std::string& mode = "/tsr") {
    // The very string that is hashed here is also handed over as MetadataJSON. The printed openssl
    // commands recompute the hash from the attachment, so building the JSON a second time with any
    // other byte would make them fail.
    core::JsonWriter json;
    json.beginObject()
        .key("SubmissionID")
        .text(kSubmissionID)
        .key("Caption")
        .text(caption)
        .endObject();
    std::string metadata = json.take();
    // The digest is raw bytes, not hex; a test that compares it with printed text has to run it
    // through hexLower first.
    std::string digest = *evidence::HashMetadata(metadata);
    auto token =
        evidence::HTTPTimestamper(tsa_->url(mode)).Timestamp(core::Context::background(), digest);
    // An ASSERT macro cannot be used in a function that returns a value. The failure is recorded
    // here, and value_or below lets the function go on with an empty token.
    EXPECT_TRUE(token) << token.error().message();
    return {.Platform = "instagram",
            .PostType = "feed",
            .Caption = caption,
            .SubmittedAt = std::chrono::system_clock::now() - 2h,
            .Facts = {.Platform = core::Platform::Instagram,
                      .Jurisdiction = "DE",
                      .Consideration = core::Consideration::Bezahlt},
            .MetadataHash = digest,
            .TimestampToken = token.value_or(""),
            .GeneratedAt = std::chrono::system_clock::now(),
            .MetadataJSON = metadata,
            .SubmissionID = kSubmissionID};
  }

  // Renders the input to a file in the shared directory and has qpdf check its structure, so each
  // test that writes a PDF through here also tests that the file is well formed.
  static fs::path write(const dossier::DossierInput& in, const std::string& name) {
    fs::path pdf = dir_ / name;
    std::ofstream out(pdf, std::ios::binary);
    auto ok = dossier::Generate(out, in);
    EXPECT_TRUE(ok) << ok.error().message();
    out.close();
    // The stream has to be closed first, or qpdf could read a file whose last bytes are still in
    // the buffer. The path goes into the shell command unquoted, so names passed to write() must
    // contain no spaces or shell characters.
    EXPECT_EQ(std::system(("qpdf --check " + pdf.string() + " >/dev/null 2>&1").c_str()), 0)
        << name;
    return pdf;
  }

  // Sets hash and bytes together so that they agree. A test that wants them to disagree, or wants
  // no bytes at all, changes ImageBytes after this call. The hash is stored raw, while the dossier
  // prints it as hex.
  static void withImage(dossier::DossierInput& in, const std::string& bytes) {
    in.AssetSHA256 = core::sha256(bytes);
    in.ImageBytes = bytes;
  }

  static inline testing::DevTSA* tsa_ = nullptr;
  static inline fs::path dir_;
};

TEST_F(DossierTest, FiledDossierCarriesFooterAuthorityImageAndWorkingCommands) {
  // Must stand before the dossier is written: rendering and localSeconds() then both format in
  // Berlin time, whatever the zone of the machine.
  ScopedTimeZone zone("Europe/Berlin");
  // The umlauts are typed as a letter followed by U+0308, as some systems store them. This makes
  // the printed, composed form differ in its bytes from the hashed one, and the checks below can
  // tell them apart.
  std::string caption = "Ma\u0308rchensee und Gru\u0308\u00dfe 🎉 #werbung";
  // Each round adds 14 characters, 5600 in all, which pushes the dossier over several pages so
  // that the footer checks have more than one page to look at.
  for (int i = 0; i < 400; ++i) caption += " Sommer am See";
  dossier::DossierInput in = input(caption);
  const std::string png = testing::makePng({.width = 320, .height = 200});
  withImage(in, png);
  fs::path pdf = write(in, "akte.pdf");
  const std::string text = pdfText(pdf);

  // Every page names the submission and the package and counts the pages.
  const int pages = pdfPageCount(pdf);
  ASSERT_GE(pages, 3);
  // Taken from the input's own GeneratedAt, not from the clock, which may have moved on by a
  // second since.
  const std::string packageTime =
      localSeconds(std::chrono::system_clock::to_time_t(in.GeneratedAt));
  for (int page = 1; page <= pages; ++page) {
    std::string onPage = pdfPageText(pdf, page);
    EXPECT_TRUE(contains(onPage, "Seite " + std::to_string(page) + " von " + std::to_string(pages)))
        << page << onPage;
    EXPECT_TRUE(contains(onPage, "Beitrag " + kSubmissionID + " · Beweispaket vom " + packageTime))
        << page << onPage;
  }

  // The authority's details are the token's, as openssl reads them.
  fs::path work = dir_ / "pruefung";
  // Unpacks the attachments into the folder in which the printed commands are run later, so
  // openssl works on what the PDF carries and not on the input in memory.
  ASSERT_TRUE(testing::extractAttachments(pdf, work));
  auto token = testing::tokenText(work / "zeitstempel.tsr");
  // Stops here if openssl could not read the token. The comparisons that follow build their
  // expected text from its fields and would mean nothing without them.
  ASSERT_TRUE(token.contains("Policy OID"));
  EXPECT_TRUE(contains(text, "Richtlinie (Policy-OID): " + token["Policy OID"])) << text;
  EXPECT_TRUE(contains(text, "Seriennummer des Zeitstempels: " + token["Serial number"]));
  EXPECT_EQ(token["Hash Algorithm"], "sha256");
  EXPECT_TRUE(contains(text, "Hash-Algorithmus: SHA-256"));
  // Compared in the flattened text, because a long name may be wrapped over several lines on the
  // page.
  EXPECT_TRUE(contains(
      flatText(text), "Zeitstempeldienst (Aussteller): " + testing::dirNameAsPrinted(token["TSA"])))
      << token["TSA"];
  // Zeroed first, since strptime sets only the fields it reads. openssl prints GMT, so timegm
  // converts without applying the local zone, and localSeconds then gives the Berlin time:
  // 10:00:00 GMT in July is expected as 12:00:00 CEST.
  std::tm stamped{};
  ASSERT_NE(strptime(token["Time stamp"].c_str(), "%b %d %H:%M:%S %Y GMT", &stamped), nullptr);
  EXPECT_TRUE(contains(text, "RFC-3161-Zeitstempel: " + localSeconds(timegm(&stamped))));
  EXPECT_TRUE(
      contains(text, "Achtung: Dieser Zeitstempel stammt vom Entwicklungs-Zeitstempeldienst."));

  // Every time carries the zone, and it is the one zone of the dossier.
  const std::regex time(R"((\d\d\.\d\d\.\d{4} \d\d:\d\d(:\d\d)?)( (CEST|CET))?)");
  int times = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), time); it != std::sregex_iterator();
       ++it, ++times) {
    // Group 3 is the zone name with the space before it. It is optional in the pattern on purpose:
    // a time printed without its zone still matches, and so fails here instead of being passed
    // over.
    EXPECT_TRUE((*it)[3].matched) << (*it)[0];
  }
  // One time in the footer of each page, and at least three more in the body. The lower bound also
  // catches a pattern that has stopped matching anything.
  EXPECT_GE(times, 3 + pages);
  // Only the first two letters are compared, which CET and CEST share, so the test holds in winter
  // and in summer.
  EXPECT_TRUE(contains(text, "dieses Dossier nennt alle Zeiten in CE"));

  // The still image at its own size, its hash below it.
  auto images = pdfImages(pdf);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].width, 320);
  EXPECT_EQ(images[0].height, 200);
  EXPECT_TRUE(contains(text, "Standbild\n"));
  EXPECT_TRUE(contains(text, "SHA-256: " + core::sha256Hex(png)));

  // Shown composed, hashed as stored; an emoji is a marker, explained on its page.
  EXPECT_TRUE(contains(text, "Caption: Märchensee und Grüße ⟨U+1F389⟩ #werbung")) << text;
  EXPECT_TRUE(contains(pdfPageText(pdf, 1), "⟨U+1F389⟩ = PARTY POPPER"));
  // A marker for U+0308 would mean that the combining dots were treated as a character of their
  // own instead of being joined to their letter.
  EXPECT_FALSE(contains(text, "U+0308"));
  EXPECT_TRUE(contains(readFile(work / "metadatum.json"), "Ma\u0308rchensee"));

  // The commands as printed, run in a folder with the attachments and the
  // authority's root certificate under the name the dossier asks for.
  fs::copy_file(tsa_->caFile(), work / "tsa-ca.pem", fs::copy_options::overwrite_existing);
  // The order counts: hash the metadata, verify the token, verify it as of the token's own time,
  // show the token as text. The indexes below rely on it.
  std::vector<std::string> commands = printedCommands(text);
  ASSERT_EQ(commands.size(), 4u) << text;
  EXPECT_EQ(commands[0], "openssl dgst -sha256 metadatum.json");
  EXPECT_EQ(
      commands[1],
      "openssl ts -verify -data metadatum.json -in zeitstempel.tsr -token_in -CAfile tsa-ca.pem");
  // For an authority whose certificate has expired since: verified as of the token's time.
  auto stampedAt = evidence::TimestampTime(in.TimestampToken);
  ASSERT_TRUE(stampedAt);
  // -attime takes whole seconds since the epoch, so a fraction in the token's time is cut off:
  // 1000.7 becomes 1000.
  EXPECT_EQ(commands[2],
            commands[1] + " -attime " +
                std::to_string(std::chrono::floor<std::chrono::seconds>(*stampedAt)
                                   .time_since_epoch()
                                   .count()));
  // The redirection merges both output streams, so the verdict is found whichever of them openssl
  // writes it to.
  EXPECT_TRUE(contains(runCommand("cd " + work.string() + " && " + commands[2] + " 2>&1"),
                       "Verification: OK"));
  // Read as seconds since the epoch, this is the start of the year 2000. The failure shows that
  // -attime really decides at which time the certificate is judged, so the success above is not a
  // matter of course.
  EXPECT_FALSE(contains(runCommand("cd " + work.string() + " && " + commands[1] +
                                   " -attime 946684800 2>&1"),
                        "Verification: OK"))
      << "a time before the authority's certificate must fail";
  // Moves the last command up by one: from here on commands[2] is the one that shows the token as
  // text, no longer the one with -attime.
  commands.erase(commands.begin() + 2);
  EXPECT_EQ(commands[2], "openssl ts -reply -in zeitstempel.tsr -token_in -text");
  // What the hash covers, and what it does not, in plain words.
  for (const char* said : {"Was dieses Dossier belegt – und was nicht",
                           "Nicht belegt: dass, wann und wo der Beitrag veröffentlicht wurde",
                           "Maßgeblich ist der Anhang metadatum.json"}) {
    EXPECT_TRUE(contains(flatText(text), said)) << said;
  }
  const std::string hash = core::hexLower(in.MetadataHash);
  std::string digestOut = runCommand("cd " + work.string() + " && " + commands[0] + " 2>&1");
  // Only the end of the line is compared, because the name openssl prints before the equals sign
  // differs between its versions.
  EXPECT_TRUE(digestOut.ends_with("= " + hash + "\n")) << digestOut;
  EXPECT_TRUE(contains(flatText(text), "Metadaten-Hash übereinstimmen: " + hash));
  // Too wide for one line, the hash goes whole onto the next.
  EXPECT_TRUE(contains(flatText(text), "Metadaten-Hash (SHA-256): " + hash + " "));
  std::string verified = runCommand("cd " + work.string() + " && " + commands[1] + " 2>&1");
  EXPECT_TRUE(contains(verified, "Verification: OK")) << verified;
  EXPECT_TRUE(contains(runCommand("cd " + work.string() + " && " + commands[2] + " 2>&1"),
                       "Policy OID: " + token["Policy OID"]));
  // The same command fails for metadata that is not the stamped one.
  std::ofstream(work / "metadatum.json", std::ios::app) << " ";
  // The added space changes the hash of the file, and the temporary stream has written and closed
  // it before openssl starts. This has to remain the last check, since metadatum.json in the work
  // folder is spoilt afterwards.
  EXPECT_FALSE(contains(runCommand("cd " + work.string() + " && " + commands[1] + " 2>&1"),
                        "Verification: OK"));
}

// A token without the authority's certificate: the dossier names the
// authority from the token and asks for its certificate as well, and the
// printed command then verifies.
TEST_F(DossierTest, TokenWithoutCertificateAsksForTheAuthoritysCertificate) {
  // In this mode the authority leaves its certificate out of the token, so a verifier cannot find
  // the signer's certificate in the token itself.
  dossier::DossierInput in = input("Ohne Zertifikat", "/nocerts");
  fs::path pdf = write(in, "ohne-zertifikat.pdf");
  const std::string text = pdfText(pdf);
  EXPECT_TRUE(contains(flatText(text),
                       "Zeitstempeldienst (Aussteller): O=Postwach Entwicklung, "
                       "CN=Postwach Entwicklungs-TSA (kein Beweiswert) (Zertifikat "
                       "nicht im Zeitstempel)"))
      << text;
  EXPECT_TRUE(
      contains(text, "Achtung: Dieser Zeitstempel stammt vom Entwicklungs-Zeitstempeldienst."));
  fs::path work = dir_ / "ohne-zertifikat";
  fs::create_directories(work);
  // The two files have different parts: tsa-ca.pem is the root that openssl trusts, tsa.pem is
  // merely offered to it for building the chain up to that root.
  fs::copy_file(tsa_->caFile(), work / "tsa-ca.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(tsa_->certificateFile(), work / "tsa.pem", fs::copy_options::overwrite_existing);
  // Written straight from the input instead of being unpacked from the PDF. Each temporary stream
  // is closed at the end of its statement, so both files are complete when openssl reads them.
  std::ofstream(work / "metadatum.json", std::ios::binary) << in.MetadataJSON;
  std::ofstream(work / "zeitstempel.tsr", std::ios::binary) << in.TimestampToken;
  std::vector<std::string> commands = printedCommands(text);
  ASSERT_EQ(commands.size(), 4u);
  const std::string& verify = commands[1];
  // -untrusted supplies the signer's certificate that the token lacks. It does not make that
  // certificate a trust anchor; the chain still has to end at the one in -CAfile.
  EXPECT_EQ(verify,
            "openssl ts -verify -data metadatum.json -in zeitstempel.tsr -token_in -CAfile "
            "tsa-ca.pem -untrusted tsa.pem");
  std::string out = runCommand("cd " + work.string() + " && " + verify + " 2>&1");
  EXPECT_TRUE(contains(out, "Verification: OK")) << out;
}

// The development authority is recognised by its organisation or by a
// policy under the documentation arc; other authorities get no warning.
TEST_F(DossierTest, OnlyTheDevelopmentAuthorityIsWarnedAbout) {
  struct Case {
    const char* organization;
    const char* policy;
    bool development;
  };
  // The first row is a foreign authority, the second is caught by its organisation alone, the
  // third by its policy alone. The last policy shares its leading digits with the documentation
  // arc 1.3.6.1.4.1.32473 but has 324731 as its number there, so comparing the text as a mere
  // prefix, without regard to the dot, would wrongly warn about it.
  for (const Case& c : {Case{"Beispiel Zeitstempel GmbH", "1.2.3.4", false},
                        Case{"Postwach Entwicklung", "1.2.3.4", true},
                        Case{"Beispiel Zeitstempel GmbH", "1.3.6.1.4.1.32473.7", true},
                        Case{"Beispiel Zeitstempel GmbH", "1.3.6.1.4.1.324731", false}}) {
    SCOPED_TRACE(std::string(c.organization) + " " + c.policy);
    dossier::DossierInput in = input("Fremder Dienst");
    // Replaces the token of the development authority after input() has run. The metadata hash
    // stays as it was, so only the authority differs between the rounds.
    in.TimestampToken = foreignToken(in.MetadataHash, c.organization, c.policy);
    auto parsed = evidence::parseToken(in.TimestampToken);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->developmentAuthority, c.development);
    EXPECT_EQ(parsed->policy, c.policy);
    EXPECT_EQ(parsed->signerSubject, std::string("O=") + c.organization + ", CN=Zeitstempel 1");
    const std::string text = pdfText(write(in, "fremd.pdf"));
    // Compared with the flag instead of just expected, so a needless warning for a foreign
    // authority fails as well as a missing one for the development authority.
    EXPECT_EQ(contains(text, "Achtung: Dieser Zeitstempel stammt vom Entwicklungs"), c.development);
    EXPECT_TRUE(contains(text, std::string("Zeitstempeldienst (Aussteller): O=") + c.organization));
    EXPECT_TRUE(contains(text, std::string("Richtlinie (Policy-OID): ") + c.policy));
  }
}

// Whatever the image, the dossier is written: a readable JPEG or PNG is
// embedded at its own pixel size, anything else is named with its hash and
// a reason, and leaves no image object behind.
TEST_F(DossierTest, StillImagesEmbeddedOrNamedWithAReason) {
  const std::string png = testing::makePng({.width = 90, .height = 60});
  std::string badCrc = png;
  // The four letters of the chunk type are skipped first, so offset 10 is the seventh byte of the
  // data, behind the two bytes of the zlib header. One flipped bit leaves the length alone but no
  // longer fits the chunk's checksum.
  badCrc[badCrc.find("IDAT") + 10] ^= 0x20;  // inside the compressed data
  // JPEGs whose header libharu accepts but that PDF readers cannot decode.
  const std::string jpeg = testing::makeJpeg(120, 80, 85, true);
  // Finds the baseline frame header. After the two marker bytes come two for the length, then the
  // sample precision at offset 4, the height at 5 and 6 and the width at 7 and 8. Setting both
  // width bytes to 0xff gives 65535, while the height stays at 80.
  const std::size_t frame = jpeg.find("\xff\xc0");
  std::string jpeg12Bit = jpeg, jpegTooWide = jpeg;
  jpeg12Bit[frame + 4] = 12;
  jpegTooWide[frame + 7] = jpegTooWide[frame + 8] = '\xff';
  struct Case {
    std::string name;
    std::string bytes;
    int width = 0, height = 0;  // expected on the page; 0 when not embedded
    std::string reason;         // expected in the text otherwise
    // When set, the loop passes it on as ImageReadError and drops the bytes, as for a file that
    // could not be opened. The hash is still that of the bytes given here.
    std::string readError = "";
  };
  // Byte strings with zeros inside are given with their length, since a std::string built from the
  // bare literal ends at the first zero. In the lost marker case the segment length 4 counts its
  // own two bytes, so the segment ends after "zz" and the next marker is expected where 0x12
  // stands. In the cut header case the length promises 16 bytes, but only four of them follow. The
  // 5000 × 4000 image has 20 million pixels at one bit each, so pixels and not file size must trip
  // the limit.
  const std::vector<Case> cases = {
      {"rgb png", png, 90, 60, ""},
      {"rgba png", testing::makePng({.width = 33, .height = 17, .colorType = 6}), 33, 17, ""},
      {"1-bit gray png",
       testing::makePng({.width = 35, .height = 9, .colorType = 0, .bitDepth = 1}), 35, 9, ""},
      {"16-bit gray png",
       testing::makePng({.width = 40, .height = 30, .colorType = 0, .bitDepth = 16}), 40, 30, ""},
      {"8-bit palette png with transparency",
       testing::makePng({.width = 20, .height = 10, .colorType = 3, .paletteTransparency = true}),
       20, 10, ""},
      {"jpeg", testing::makeJpeg(300, 150, 85, false), 300, 150, ""},
      {"tall jpeg", testing::makeJpeg(60, 2000, 60, false), 60, 2000, ""},
      {"truncated png", png.substr(0, png.size() / 2), 0, 0,
       "Nicht eingebettet: PNG nicht lesbar: "},
      {"garbage after the png signature", std::string("\x89PNG\r\n\x1a\n", 8) + "archivbild", 0, 0,
       "Nicht eingebettet: PNG nicht lesbar: "},
      {"png with broken data", badCrc, 0, 0, "Nicht eingebettet: PNG nicht lesbar: "},
      {"interlaced rgba png",
       testing::makePng({.width = 33, .height = 17, .colorType = 6, .interlaced = true}), 0, 0,
       "Nicht eingebettet: PNG mit Zeilensprung (interlaced) wird nicht unterstützt."},
      {"interlaced rgb png", testing::makePng({.width = 33, .height = 17, .interlaced = true}), 0,
       0, "Nicht eingebettet: PNG mit Zeilensprung (interlaced) wird nicht unterstützt."},
      {"4-bit palette png with transparency",
       testing::makePng(
           {.width = 20, .height = 10, .colorType = 3, .bitDepth = 4, .paletteTransparency = true}),
       0, 0,
       "Nicht eingebettet: PNG mit transparenter Palette unter 8 Bit wird nicht unterstützt."},
      {"png with too many pixels",
       testing::makePng({.width = 5000, .height = 4000, .colorType = 0, .bitDepth = 1}), 0, 0,
       "Nicht eingebettet: PNG mit 5000 × 4000 Bildpunkten ist zu groß zum Einbetten."},
      {"jpeg with a lost marker", std::string("\xff\xd8\xff\xe0\x00\x04zz\x12\x34\x00\x04", 12), 0,
       0, "Nicht eingebettet: JPEG nicht lesbar: Marke erwartet."},
      {"cut jpeg header", std::string("\xff\xd8\xff\xe0\x00\x10JF", 8), 0, 0,
       "Nicht eingebettet: JPEG nicht lesbar: Datei endet im Kopf."},
      {"jpeg cut after its header", jpeg.substr(0, jpeg.size() / 2), 0, 0,
       "Nicht eingebettet: JPEG unvollständig: das Bild endet vorzeitig."},
      {"12-bit jpeg", jpeg12Bit, 0, 0,
       "Nicht eingebettet: JPEG mit 12 Bit je Farbwert wird nicht unterstützt."},
      {"jpeg wider than readers decode", jpegTooWide, 0, 0,
       "Nicht eingebettet: JPEG mit 65535 × 80 Bildpunkten wird nicht unterstützt."},
      {"gif", "GIF89a\x01\x00\x01\x00", 0, 0,
       "Nicht eingebettet: weder JPEG noch PNG; nur diese Formate werden eingebettet."},
      {"unreadable file", png, 0, 0,
       "Nicht eingebettet: Bilddatei nicht lesbar: No such file or directory.",
       "Bilddatei nicht lesbar: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dossier::DossierInput in = input("Bild");
    withImage(in, c.bytes);
    in.ImageReadError = c.readError;
    // Comes after withImage, so that the hash of the checked image is kept while its bytes are
    // gone. The dossier must still print that hash.
    if (!c.readError.empty()) in.ImageBytes.clear();
    fs::path pdf = write(in, "bild.pdf");
    const std::string text = pdfText(pdf);
    EXPECT_TRUE(contains(text, "SHA-256: " + core::sha256Hex(c.bytes))) << text;
    // Whatever the page could show, the bytes as uploaded are attached,
    // named for their kind, so that the printed hash can be recomputed.
    const std::string attachments = testing::runCommand("qpdf --list-attachments " + pdf.string());
    if (c.readError.empty()) {
      // The expected name follows from the leading bytes, not from the case's own name: a broken
      // PNG that still has its signature is attached as a PNG. The last branch takes whatever is
      // left, which here is the GIF.
      const std::string name = c.bytes.starts_with("\x89PNG") ? "standbild.png"
                               : c.bytes.starts_with("\xff\xd8") ? "standbild.jpg"
                                                                 : "standbild.gif";
      // The arrow that qpdf prints after a name is part of the search, so the whole file name has
      // to match.
      EXPECT_TRUE(contains(attachments, name + " ->")) << attachments;
      // Comparing hashes instead of the bytes keeps binary data out of the message when the check
      // fails.
      EXPECT_EQ(core::sha256Hex(testing::runCommand("qpdf --show-attachment=" + name + " " +
                                                    pdf.string())),
                core::sha256Hex(c.bytes));
      // The metadata, its time stamp and the image. Without readable image bytes the dossier
      // counts two.
      EXPECT_TRUE(contains(flatText(text), "Diesem PDF sind drei Dateien angehängt:"));
    } else {
      EXPECT_FALSE(contains(attachments, "standbild")) << attachments;
      EXPECT_TRUE(contains(flatText(text), "Diesem PDF sind zwei Dateien angehängt:"));
    }
    auto images = pdfImages(pdf);
    if (c.width > 0) {
      // At least one and not exactly one, because transparency can add a mask as a further image
      // object. The type check below makes sure that the first entry is the picture itself.
      ASSERT_GE(images.size(), 1u);
      EXPECT_EQ(images[0].type, "image");
      // A JPEG goes in as it is; a PNG as decoded samples.
      EXPECT_EQ(images[0].encoding, c.bytes.starts_with("\xff\xd8") ? "jpeg" : "image");
      EXPECT_EQ(images[0].width, c.width);
      EXPECT_EQ(images[0].height, c.height);
      EXPECT_FALSE(contains(text, "Nicht eingebettet"));
    } else {
      EXPECT_TRUE(images.empty());
      EXPECT_TRUE(contains(flatText(text), c.reason)) << text;
      // Searches the raw file, because pdfimages reports only images it reaches through the pages.
      // An image object that was begun and then given up would show up only here.
      EXPECT_FALSE(contains(readFile(pdf), "/Subtype /Image"));
    }
  }

  // A file that is no longer the checked image is not shown.
  dossier::DossierInput in = input("Bild");
  // First the hash of one image is stored, then the bytes are exchanged for those of an image one
  // pixel wider. The new image is perfectly readable, so only the comparison of the hashes can
  // keep it off the page.
  withImage(in, png);
  in.ImageBytes = testing::makePng({.width = 91, .height = 60});
  fs::path pdf = write(in, "anderes-bild.pdf");
  EXPECT_TRUE(pdfImages(pdf).empty());
  // The exchanged image is not attached either: an attachment would look like the checked image,
  // although its hash is another.
  EXPECT_FALSE(contains(testing::runCommand("qpdf --list-attachments " + pdf.string()), "standbild"));
  EXPECT_TRUE(contains(flatText(pdfText(pdf)),
                       "Nicht eingebettet: die Bilddatei stimmt nicht mehr mit dem geprüften Bild "
                       "überein (SHA-256 der Datei: " +
                           core::sha256Hex(in.ImageBytes) + ")."));
}

// A check without an assessment says so first, before anything else, and
// its empty findings are not read as "no risk".
TEST_F(DossierTest, AnUnassessedCheckSaysSoFirst) {
  struct Case {
    core::Consideration consideration;
    bool notAssessed;
  };
  // The two values differ in what empty findings mean: with "unklar" nothing was assessed, with
  // "keine" an assessment found nothing. The dossier must not word them alike.
  for (const Case& c : {Case{core::Consideration::Unklar, true},
                        Case{core::Consideration::Keine, false}}) {
    SCOPED_TRACE(std::string(core::toText(c.consideration)));
    dossier::DossierInput in = input("Ohne Bewertung");
    in.Facts.Consideration = c.consideration;
    const std::string text = flatText(pdfText(write(in, "unklar.pdf")));
    const std::size_t notice = text.find("Keine rechtliche Bewertung: Bei der Prüfung wurde als "
                                         "Gegenleistung „unklar“ angegeben.");
    // Holds in both directions: the notice has to be there for the unassessed check and must be
    // absent from the assessed one.
    EXPECT_EQ(notice != std::string::npos, c.notAssessed) << text;
    if (c.notAssessed) {
      EXPECT_LT(notice, text.find("Beitrag"));
      EXPECT_LT(notice, text.find("Caption:"));
      EXPECT_TRUE(contains(text, "Keine Findings – keine Bewertung (siehe oben)."));
    } else {
      EXPECT_TRUE(contains(text, "Keine Findings."));
    }
  }
}

// Insights proofs are listed with the time their own token states; one
// stored before proofs had tokens says it has none.
TEST_F(DossierTest, InsightsProofsListedWithTheirTimeStamps) {
  dossier::DossierInput in = input("Story mit Insights");
  // A fixed instant, 09:30 UTC. The checks below compare only the date, since the time is printed
  // in the machine's zone; from UTC-9:30 up to UTC+14 it is still the 14th.
  const auto uploaded = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 9h + 30min;
  // The first token is plain text that no parser would accept, so the time printed for it must
  // come from TimestampedAt, and its bytes must reach the attachment untouched. The second proof
  // has neither a time nor a token.
  in.Insights = {{.SHA256Hex = std::string(64, 'a'), .UploadedAt = uploaded,
                  .TimestampedAt = uploaded + 2s, .Token = "das Token des ersten Nachweises"},
                 {.SHA256Hex = std::string(64, 'b'), .UploadedAt = uploaded + 1h}};
  const fs::path pdf = write(in, "insights.pdf");
  const std::string text = flatText(pdfText(pdf));
  // A proof's own token travels with the dossier, with the command to check it.
  EXPECT_EQ(testing::runCommand("qpdf --show-attachment=insights-1.tsr " + pdf.string()),
            "das Token des ersten Nachweises");
  // Without a token there is nothing to attach; attachments are numbered by proof, so the second
  // one would have been insights-2.tsr.
  EXPECT_FALSE(contains(testing::runCommand("qpdf --list-attachments " + pdf.string()),
                        "insights-2.tsr"));
  EXPECT_TRUE(contains(text, "Diesem PDF sind drei Dateien angehängt:")) << text;
  // The three attachments are the metadata, its token and this proof's token. The proof image
  // itself is not among them, so the command gives openssl the hash with -digest instead of a file
  // with -data.
  EXPECT_TRUE(contains(text, "openssl ts -verify -digest " + std::string(64, 'a') +
                                 " -in insights-1.tsr -token_in -CAfile tsa-ca.pem"))
      << text;
  EXPECT_TRUE(contains(text, "Hochgeladen am 14.12.2026 ")) << text;
  EXPECT_TRUE(contains(text, "SHA-256: " + std::string(64, 'a') + " — RFC-3161-Zeitstempel: 14.12.2026 "))
      << text;
  EXPECT_TRUE(contains(text, "SHA-256: " + std::string(64, 'b') + " — ohne Zeitstempel")) << text;

  EXPECT_FALSE(contains(flatText(pdfText(write(input("Ohne"), "ohne-insights.pdf"))),
                        "Hochgeladen am"));
}

// An insights token that carries no certificate of the authority is
// checked, as printed, with that certificate given apart; the command for
// it works as it stands in the dossier.
TEST_F(DossierTest, InsightsTokenWithoutCertificateVerifiesAsPrinted) {
  dossier::DossierInput in = input("Story mit Insights ohne Zertifikat");
  const std::string proof = "das Bild des Insights-Nachweises";
  // Only the proof's token lacks the certificate; the dossier's own token was fetched in the usual
  // mode and carries it. The dossier therefore has to decide about -untrusted for each token
  // separately.
  auto token = evidence::HTTPTimestamper(tsa_->url("/nocerts"))
                   .Timestamp(core::Context::background(), core::sha256(proof));
  ASSERT_TRUE(token) << token.error().message();
  const auto uploaded = std::chrono::system_clock::now() - 1h;
  in.Insights = {{.SHA256Hex = core::sha256Hex(proof), .UploadedAt = uploaded,
                  .TimestampedAt = uploaded, .Token = *token}};
  const fs::path pdf = write(in, "insights-ohne-zertifikat.pdf");
  const std::string text = flatText(pdfText(pdf));

  const fs::path work = dir_ / "insights-ohne-zertifikat";
  fs::create_directories(work);
  fs::copy_file(tsa_->caFile(), work / "tsa-ca.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(tsa_->certificateFile(), work / "tsa.pem", fs::copy_options::overwrite_existing);
  // The shell writes the attachment to the file, so the binary token never passes through a
  // string. The command changes the directory first, so the path of the PDF has to be absolute.
  runCommand("cd " + work.string() + " && qpdf --show-attachment=insights-1.tsr " +
             pdf.string() + " > insights-1.tsr");
  // The match refers to positions in text, so text must outlive it unchanged. The last group is
  // optional: if the dossier forgot -untrusted, the shorter command would still be found here, and
  // openssl would then fail on it below.
  std::smatch printed;
  ASSERT_TRUE(std::regex_search(text, printed,
                                std::regex("openssl ts -verify -digest [0-9a-f]{64} -in "
                                           "insights-1\\.tsr -token_in -CAfile tsa-ca\\.pem"
                                           "( -untrusted tsa\\.pem)?")))
      << text;
  EXPECT_TRUE(contains(text, "Er enthält das Zertifikat des Dienstes nicht")) << text;
  const std::string out = runCommand("cd " + work.string() + " && " + printed.str() + " 2>&1");
  EXPECT_TRUE(contains(out, "Verification: OK")) << printed.str() << "\n" << out;
}

// Each platform answer's token verifies as the dossier prints its command:
// one that does not carry the authority's certificate is checked with that
// certificate given apart, as the dossier's own token would be.
TEST_F(DossierTest, PlatformAnswerTokensVerifyAsPrinted) {
  struct Case {
    std::string authorityPath;
    bool withoutCertificate;
  };
  const Case cases[] = {{"/tsr", false}, {"/nocerts", true}};
  dossier::DossierInput in = input("Werbung: veröffentlicht");
  // Publication is optional and is filled before the loop, which appends its captures through it.
  in.Publication = dossier::PublicationSection{.Permalink = "https://www.instagram.com/p/1790/",
                                               .PlatformPostID = "1790",
                                               .AccountName = "nord"};
  const auto fetched = std::chrono::system_clock::now() - 1h;
  // The index goes into each answer, so the two answers have different bytes and different hashes,
  // and a token paired with the wrong answer could not verify.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string answer =
        R"({"id":"1790","caption":"Werbung: veröffentlicht )" + std::to_string(i) + R"("})";
    auto token = evidence::HTTPTimestamper(tsa_->url(cases[i].authorityPath))
                     .Timestamp(core::Context::background(), core::sha256(answer));
    ASSERT_TRUE(token) << token.error().message();
    in.Publication->Captures.push_back({.Reason = i == 0 ? "Zuordnung" : "Änderung",
                                        .FetchedAt = fetched,
                                        .TimestampedAt = fetched,
                                        .RequestURL = "https://graph.instagram.com/1790",
                                        .AnswerSHA256Hex = core::sha256Hex(answer),
                                        .Caption = "Werbung: veröffentlicht",
                                        .CaptionEqualsChecked = true,
                                        .LabelPresent = true,
                                        .LabelWording = "Werbung",
                                        .LabelBeforeCut = true,
                                        .Answer = answer,
                                        .Token = *token});
  }
  const fs::path pdf = write(in, "plattform-antworten.pdf");
  const std::string text = flatText(pdfText(pdf));
  const fs::path work = dir_ / "plattform-antworten";
  fs::create_directories(work);
  fs::copy_file(tsa_->caFile(), work / "tsa-ca.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(tsa_->certificateFile(), work / "tsa.pem", fs::copy_options::overwrite_existing);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].authorityPath);
    // Attachments count from 1, so the capture at index 0 is plattform-antwort-1.json with
    // plattform-antwort-1.tsr.
    const std::string n = std::to_string(i + 1);
    for (const std::string& name :
         {"plattform-antwort-" + n + ".json", "plattform-antwort-" + n + ".tsr"}) {
      runCommand("cd " + work.string() + " && qpdf --show-attachment=" + name + " " + pdf.string() +
                 " > " + name);
    }
    std::smatch printed;
    ASSERT_TRUE(std::regex_search(
        text, printed,
        std::regex("openssl ts -verify -data plattform-antwort-" + n +
                   "\\.json -in plattform-antwort-" + n +
                   "\\.tsr -token_in -CAfile tsa-ca\\.pem( -untrusted tsa\\.pem)?")))
        << text;
    // Group 1 is the -untrusted part. Comparing it with the flag also catches a dossier that asks
    // for the certificate when the token already carries it. Running the command would not reveal
    // that, as tsa.pem lies in the folder in both cases.
    EXPECT_EQ(printed[1].matched, cases[i].withoutCertificate) << printed.str();
    const std::string out = runCommand("cd " + work.string() + " && " + printed.str() + " 2>&1");
    EXPECT_TRUE(contains(out, "Verification: OK")) << printed.str() << "\n" << out;
  }
  EXPECT_TRUE(contains(text, "Er enthält das Zertifikat des Dienstes nicht")) << text;
}

// Whatever pushes a heading towards the foot of a page, it never ends a
// page: it moves to the next one with its content.
TEST_F(DossierTest, NoHeadingAloneAtTheFootOfAPage) {
  // Compared with whole lines, so the words have to be exactly as printed; a heading that is
  // renamed in the dossier but not here would no longer be watched.
  const std::set<std::string> headings = {
      "Beitrag",     "Standbild",          "Kennzeichnung", "Findings", "Verantwortungsmatrix",
      "Beweiskette", "Anhänge und Prüfung"};
  // The token is fetched once and the input copied for each round, since the authority need not
  // stamp the same metadata 45 times.
  dossier::DossierInput base = input("Kurz");
  withImage(base, testing::makePng({.width = 100, .height = 100}));
  int checkedPages = 0;
  // Each further participant adds an entry and pushes what follows down the page. Over 45 lengths
  // the headings after the list come close to the foot of a page at different points.
  for (int participants = 20; participants <= 64; ++participants) {
    dossier::DossierInput in = base;
    for (int i = 0; i < participants; ++i) {
      in.Participants.push_back({.Role = "rolle", .Name = "Person " + std::to_string(i)});
    }
    fs::path pdf = write(in, "kopf.pdf");
    std::vector<std::string> pages = testing::textPages(pdfText(pdf));
    for (std::size_t page = 0; page < pages.size(); ++page, ++checkedPages) {
      std::vector<std::string> content;
      for (const std::string& line : textLines(pages[page])) {
        // The footer would otherwise be the last line of each page and hide what stands above it.
        // The heading "Beitrag" is not mistaken for it, because the footer has the submission's ID
        // after that word.
        bool footer = line.starts_with("Beitrag " + kSubmissionID) || line.starts_with("Seite ");
        if (!line.empty() && !footer) content.push_back(line);
      }
      // The check below reads the last element, which an empty list does not have.
      ASSERT_FALSE(content.empty());
      EXPECT_FALSE(headings.contains(content.back()))
          << participants << " Beteiligte, Seite " << page + 1 << " endet mit " << content.back();
    }
  }
  // 45 dossiers with more than two pages on average. The bound shows that the loop really looked
  // at pages.
  EXPECT_GT(checkedPages, 45 * 2);
}

// What each page shows as markers, and what its legend explains.
struct PageMarkers {
  std::set<std::string> shown, explained;
};
// Sorts the markers of one page into those used in the text and those defined in the legend. A
// line that starts with a marker, an equals sign and a name belongs to the legend and counts only
// as explained, so a page whose legend explains a marker it never uses gives two different sets.
PageMarkers pageMarkers(const std::string& pageText) {
  PageMarkers found;
  // std::regex works on single bytes here, and each angle bracket is three bytes in UTF-8. As
  // plain literals they match, but inside a character class or before a quantifier they would fall
  // apart.
  const std::regex marker("⟨U\\+[0-9A-F]{4,6}⟩");
  // Anchored at the start of the line, so a marker in the caption that happens to be followed by
  // an equals sign is not taken for an entry. The name starts with a capital letter, or with < as
  // in <control-0001>.
  const std::regex entry("^(⟨U\\+[0-9A-F]{4,6}⟩) = [A-Z<]");
  for (const std::string& line : textLines(pageText)) {
    std::smatch m;
    if (std::regex_search(line, m, entry)) {
      found.explained.insert(m[1]);
      continue;
    }
    for (auto it = std::sregex_iterator(line.begin(), line.end(), marker);
         it != std::sregex_iterator(); ++it) {
      found.shown.insert(it->str());
    }
  }
  return found;
}

// German and typographic text prints as typed, in the embedded DejaVu
// fonts; what the font cannot show is a marker explained on its page.
TEST_F(DossierTest, CaptionPrintsAsTypedInTheEmbeddedFont) {
  const std::string typed =
      "Gru\u0308\u00dfe aus Köln, ÄÖÜ äöü ß \u1E9E: „typografische“ Zeichen – und — ‚so‘ … "
      "12 € Marke™ • Punkt";
  // The word "Werbung" in mathematical bold letters: seven characters, all of them beyond U+FFFF.
  const std::string styled =
      "\U0001D416\U0001D41E\U0001D42B\U0001D41B\U0001D42E\U0001D427\U0001D420";
  dossier::DossierInput in = input(typed + " " + styled + " 😀 Ende");
  in.Participants.push_back({.Role = "creator", .Name = "Zoë Ëßer"});
  const fs::path pdf = write(in, "schrift.pdf");
  const std::string page = pdfPageText(pdf, 1);
  EXPECT_TRUE(contains(flatText(page),
                       "Caption: Grüße aus Köln, ÄÖÜ äöü ß ẞ: „typografische“ Zeichen – und — ‚so‘ "
                       "… 12 € Marke™ • Punkt"))
      << page;
  EXPECT_TRUE(contains(page, "creator: Zoë Ëßer"));
  // libharu prints nothing beyond the Basic Multilingual Plane: the styled
  // letters and the emoji are markers, each explained once with its name.
  EXPECT_TRUE(contains(flatText(page),
                       "⟨U+1D416⟩⟨U+1D41E⟩⟨U+1D42B⟩⟨U+1D41B⟩⟨U+1D42E⟩⟨U+1D427⟩"
                       "⟨U+1D420⟩ ⟨U+1F600⟩ Ende"))
      << page;
  EXPECT_TRUE(contains(page, "Zeichen, die die Schrift nicht darstellen kann:"));
  EXPECT_TRUE(contains(page, "⟨U+1F600⟩ = GRINNING FACE"));
  EXPECT_TRUE(contains(page, "⟨U+1D416⟩ = MATHEMATICAL BOLD CAPITAL W"));
  EXPECT_EQ(testing::occurrences(page, "⟨U+1F600⟩ = "), 1u);
  PageMarkers markers = pageMarkers(page);
  // Seven styled letters and one emoji, no two of them alike.
  EXPECT_EQ(markers.shown.size(), 8u);
  EXPECT_EQ(markers.shown, markers.explained);
  // Pages after the first show no marker and so have no legend.
  for (int n = 2; n <= pdfPageCount(pdf); ++n) {
    EXPECT_FALSE(contains(pdfPageText(pdf, n), "Zeichen, die die Schrift")) << n;
  }
  // The hashed metadata keeps the caption's own bytes.
  fs::path work = dir_ / "schrift";
  ASSERT_TRUE(testing::extractAttachments(pdf, work));
  EXPECT_TRUE(contains(readFile(work / "metadatum.json"), "Gru\u0308\u00dfe"));
  EXPECT_TRUE(contains(readFile(work / "metadatum.json"), styled + " 😀"));

  // All four fonts embedded, as subsets; no base-14 font left.
  const std::vector<std::string> fonts = textLines(runCommand("pdffonts " + pdf.string()));
  std::set<std::string> embedded;
  // pdffonts prints two lines of table head first, the column names and a row of dashes.
  for (std::size_t i = 2; i < fonts.size(); ++i) {
    if (fonts[i].empty()) continue;
    std::istringstream fields(fonts[i]);
    std::string name, cid, truetype, encoding, emb, sub, uni;
    // Split at spaces: the type "CID TrueType" is two words and so takes two variables. A font
    // name with a space in it would shift all the columns after it.
    fields >> name >> cid >> truetype >> encoding >> emb >> sub >> uni;
    EXPECT_EQ(cid + " " + truetype, "CID TrueType") << fonts[i];
    EXPECT_EQ(emb, "yes") << fonts[i];
    EXPECT_EQ(sub, "yes") << fonts[i];
    EXPECT_EQ(uni, "yes") << fonts[i];
    // A subset's name has a prefix that ends in a plus sign, which is cut off. If there is none,
    // find returns npos, npos + 1 wraps to 0 and the name stays whole.
    embedded.insert(name.substr(name.find('+') + 1));
  }
  EXPECT_EQ(embedded, (std::set<std::string>{"DejaVuSans,Book", "DejaVuSans-Bold,Bold",
                                             "DejaVuSans-Oblique,Oblique", "DejaVuSansMono,Book"}));
}

// Markers deep into a long caption: every page explains exactly the
// markers it shows, whichever page they fall on.
TEST_F(DossierTest, EveryPageExplainsItsOwnMarkers) {
  // The last two are not emoji: a control character, and a byte that is no valid UTF-8 and is
  // expected as U+FFFD.
  const std::vector<std::string> emoji = {"😀", "🎉", "🚀", "🌊", "\x01", "\xff"};
  std::string caption = "Beginn";
  for (int i = 0; i < 900; ++i) {
    caption += " Sommer am See";
    // Markers start at i = 322, the first multiple of 23 from 300 on, and end at 897. That makes
    // 26 of them, beginning with the third entry (322 / 23 = 14, 14 % 6 = 2), so each of the six
    // turns up at least four times.
    if (i >= 300 && i % 23 == 0) caption += " " + emoji[(i / 23) % emoji.size()];
  }
  const fs::path pdf = write(input(caption), "legende.pdf");
  const int pages = pdfPageCount(pdf);
  ASSERT_GE(pages, 4);
  std::set<std::string> everywhere;
  int pagesWithMarkers = 0;
  for (int n = 1; n <= pages; ++n) {
    SCOPED_TRACE(n);
    const std::string page = pdfPageText(pdf, n);
    PageMarkers markers = pageMarkers(page);
    EXPECT_EQ(markers.shown, markers.explained) << page;
    if (!markers.shown.empty()) ++pagesWithMarkers;
    everywhere.insert(markers.shown.begin(), markers.shown.end());
    // The legend sits below the last line of text, not over it.
    if (!markers.explained.empty()) {
      const std::string boxes = runCommand("pdftotext -bbox -f " + std::to_string(n) + " -l " +
                                           std::to_string(n) + " " + pdf.string() + " - 2>/dev/null");
      // The groups are the top edge, the bottom edge and the word. pdftotext measures from the top
      // of the page, so a larger value lies further down.
      const std::regex word(R"re(yMin="([0-9.]+)" xMax="[0-9.]+" yMax="([0-9.]+)">([^<]*)<)re");
      double legendTop = 0, textBottom = 0;
      for (auto it = std::sregex_iterator(boxes.begin(), boxes.end(), word);
           it != std::sregex_iterator(); ++it) {
        // Only the first "Zeichen," counts, as the start of the legend, while for the text the
        // lowest "Sommer" is kept. The caption may reach down to the legend but not into it.
        if ((*it)[3] == "Zeichen," && legendTop == 0) legendTop = std::stod((*it)[1]);
        if ((*it)[3] == "Sommer") textBottom = std::max(textBottom, std::stod((*it)[2]));
      }
      EXPECT_GT(legendTop, 0) << boxes;
      EXPECT_LT(textBottom, legendTop);
    }
    // Where the control character falls depends on the page breaks, so its name is checked on
    // whichever page explains it.
    if (contains(page, "⟨U+0001⟩ = ")) {
      EXPECT_TRUE(contains(page, "⟨U+0001⟩ = <control-0001>"));
    }
  }
  EXPECT_GE(pagesWithMarkers, 2);
  EXPECT_EQ(everywhere, (std::set<std::string>{"⟨U+1F600⟩", "⟨U+1F389⟩", "⟨U+1F680⟩", "⟨U+1F30A⟩",
                                               "⟨U+0001⟩", "⟨U+FFFD⟩"}));
  // No word is lost to the legend: all 900 are on the pages.
  EXPECT_EQ(testing::occurrences(flatText(pdfText(pdf)), "Sommer am See"), 900u);
}

// A word longer than a line is broken between two characters and loses
// none of them, multi-byte letters included.
TEST_F(DossierTest, LongWordsWrapWithoutLosingCharacters) {
  // One copy is 28 bytes but 22 characters, so five copies make 140 bytes and 110 characters. A
  // break counted in bytes could fall inside ü, ẞ or €.
  std::string name;
  while (name.size() < 140) name += "Müller-Lüdenscheidt_ẞ€";
  dossier::DossierInput in = input("Vorher " + name + " nachher");
  in.Participants.push_back({.Role = "creator", .Name = name});
  const std::string text = pdfText(write(in, "lang.pdf"));
  std::string joined = text;
  // Taking out the line breaks must give back the name exactly, so a hyphen or space added at a
  // break would fail too. The name is expected twice, in the caption and in the list of
  // participants.
  std::erase(joined, '\n');
  EXPECT_EQ(testing::occurrences(joined, name), 2u) << text;
  EXPECT_FALSE(contains(text, name)) << "a line as wide as the name would run off the page";
  // Broken at the space before it, then between characters.
  EXPECT_TRUE(contains(text, "Caption: Vorher\nMüller-Lüdenscheidt")) << text;
  EXPECT_TRUE(contains(text, "creator:\nMüller-Lüdenscheidt")) << text;
}

// A run of characters the font cannot show breaks between two markers,
// never inside one.
TEST_F(DossierTest, MarkersAreNotBrokenAcrossLines) {
  // No spaces between the 40 markers, so the line breaking has no other place to cut than between
  // or inside them.
  std::string emoji;
  for (int i = 0; i < 40; ++i) emoji += "😀";
  const std::string text = pdfText(write(input("Start" + emoji + "Ende"), "marken.pdf"));
  int lines = 0;
  for (const std::string& line : textLines(text)) {
    // The legend line is left out, as it holds a marker and its name and would not pass the count
    // below.
    if (line.starts_with("⟨U+1F600⟩ = ") || !contains(line, "U+1F600")) continue;
    ++lines;
    std::string rest = line;
    if (rest.starts_with("Caption: ")) rest.erase(0, std::string("Caption: ").size());
    if (rest.starts_with("Start")) rest.erase(0, std::string("Start").size());
    if (rest.ends_with("Ende")) rest.resize(rest.size() - 4);
    // With the known words at both ends removed, only whole markers may remain. One marker is 13
    // bytes, so ten of them leave 130. The remainder alone would accept any 13 bytes, so the next
    // check also counts the markers.
    EXPECT_EQ(rest.size() % std::string("⟨U+1F600⟩").size(), 0u) << line;
    EXPECT_EQ(testing::occurrences(rest, "⟨U+1F600⟩") * std::string("⟨U+1F600⟩").size(),
              rest.size())
        << line;
  }
  EXPECT_GE(lines, 2);
  EXPECT_EQ(testing::occurrences(text, "⟨U+1F600⟩"), 41u) << "40 in the caption, 1 in the legend";
}

// Without its fonts the dossier is not written, and the message names the file.
TEST_F(DossierTest, MissingFontFileIsNamed) {
  auto located = dossier::locateFonts((dir_ / "keine-schriften").string());
  ASSERT_FALSE(located);
  EXPECT_TRUE(
      contains(located.error().message(),
               "Schriftdatei " + (dir_ / "keine-schriften" / "DejaVuSans.ttf").string() + " fehlt"))
      << located.error().message();

  // Building the content takes no fonts; they come in only with Render. This lets the test hand
  // broken ones to the same content.
  auto content = dossier::BuildContent(input("Schrift"));
  ASSERT_TRUE(content);
  auto fonts = dossier::systemFonts();
  ASSERT_TRUE(fonts) << fonts.error().message();
  const fs::path notAFont = dir_ / "keine-schrift.ttf";
  std::ofstream(notAFont) << "keine Schrift";
  // Three of the four fonts remain the real ones, so the error has to come from the bold one, and
  // its message has to name that file.
  dossier::FontFiles broken = *fonts;
  broken.Bold = notAFont.string();
  std::ostringstream out;
  auto rendered = dossier::Render(out, *content, broken);
  ASSERT_FALSE(rendered);
  EXPECT_TRUE(contains(rendered.error().message(),
                       "Schriftdatei " + notAFont.string() + " ist keine lesbare TrueType-Schrift"))
      << rendered.error().message();
  // On failure the output stays empty, so a caller is not left with the beginning of a PDF.
  EXPECT_TRUE(out.str().empty());
}

// Needs no authority and no PDF: printable() takes the font as a function that says whether it has
// a character, so a made-up font is enough.
TEST(DossierText, ComposesAndMarksWhatTheFontCannotShow) {
  // A font that has ASCII, ä, Ü, ß and € only.
  auto font = [](char32_t rune) {
    // Printable ASCII is 0x20 to 0x7E; control characters and 0x7F count as missing.
    return (rune >= 0x20 && rune < 0x7F) || rune == U'ä' || rune == U'Ü' || rune == U'ß' ||
           rune == U'€';
  };
  struct Case {
    std::string in, out;
    std::vector<char32_t> marked;
  };
  // U+0308 after a or U has a composed letter to merge into, after q it has none and becomes a
  // marker. The variation selector after the heart vanishes without a marker of its own, a tab
  // becomes a space and the line break at the end is dropped. "a\x01" and "b" are separate
  // literals because the escape would otherwise take in the b and read as 0x1B.
  for (const Case& c : std::vector<Case>{
           {"Aä€ß", "Aä€ß", {}},
           {"Ma\u0308rchen U\u0308bel", "Märchen Übel", {}},
           {"🎉x", "⟨U+1F389⟩x", {0x1F389}},
           {"❤\uFE0F!", "⟨U+2764⟩!", {0x2764}},
           {"\u2011", "⟨U+2011⟩", {0x2011}},
           {"q\u0308", "q⟨U+0308⟩", {0x0308}},
           {"a\x01"
            "b",
            "a⟨U+0001⟩b",
            {0x01}},
           {"a\tb\n", "a b\n", {}},
           {"\xff", "⟨U+FFFD⟩", {0xFFFD}},
       }) {
    dossier::PrintableText p = dossier::printable(c.in, font);
    EXPECT_EQ(p.Text, c.out) << c.in;
    std::vector<char32_t> marked;
    for (const dossier::Mark& m : p.Marks) {
      marked.push_back(m.Rune);
      // Offset and Length count bytes of the finished text, not characters of the input. In
      // "q⟨U+0308⟩" the mark starts at 1 and is 12 bytes long, three for each bracket and six
      // between them.
      EXPECT_EQ(p.Text.substr(m.Offset, m.Length), dossier::markerFor(m.Rune));
    }
    EXPECT_EQ(marked, c.marked) << c.in;
  }
  EXPECT_EQ(dossier::characterName(0x1F600), "GRINNING FACE");
  EXPECT_EQ(dossier::characterName(0x1E9E), "LATIN CAPITAL LETTER SHARP S");
  EXPECT_EQ(dossier::characterName(0x01), "<control-0001>");
}

}  // namespace
}  // namespace postwach
