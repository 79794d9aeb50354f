// Generate for a typical dossier (short caption, 5 findings, 3 participants,
// no still image), for captions up to 64 KiB, and for the typical dossier
// with a still image of 2 MB (a PNG of noise, which libharu decodes and
// compresses again, and a JPEG, which it embeds as it is) and with a PNG at
// the pixel limit for embedding (4096 x 2048 RGBA), the most memory one
// dossier's image can take. The token is made
// once by a throw-away OpenSSL TSA context in memory, so no server is needed.
//
// Sealing (BM_Seal) is measured without the authority: its stamper hands
// back a token made beforehand, so the time is PoDoFo's incremental update
// and the CMS signature alone. The authority's round trip is BM_TSARoundTrip,
// against the address in POSTWACH_BENCH_TSA_URL (e.g. a tools/devtsa on
// this machine); without it that case is skipped.
#include <benchmark/benchmark.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/sha256.h"
#include "dossier/dossier.h"
#include "core/context.h"
#include "evidence/evidence.h"
#include "seal/seal.h"
#include "support/images.h"

namespace {

using namespace postwach;

// A signed token for digest from a self-signed TSA certificate.
std::string makeToken(const std::string& digest) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* eku = X509V3_EXT_conf_nid(nullptr, &v3, NID_ext_key_usage, "critical,timeStamping");
  X509_add_ext(cert, eku, -1);
  X509_EXTENSION_free(eku);
  X509_sign(cert, key, EVP_sha256());

  auto request = evidence::encodeRequest(digest, std::string(8, '\x01'));
  BIO* in = BIO_new_mem_buf(request->data(), static_cast<int>(request->size()));
  TS_RESP_CTX* ctx = TS_RESP_CTX_new();
  TS_RESP_CTX_set_signer_cert(ctx, cert);
  TS_RESP_CTX_set_signer_key(ctx, key);
  TS_RESP_CTX_set_signer_digest(ctx, EVP_sha256());
  ASN1_OBJECT* policy = OBJ_txt2obj("1.2.3.4", 1);
  TS_RESP_CTX_set_def_policy(ctx, policy);
  TS_RESP_CTX_add_md(ctx, EVP_sha256());
  TS_RESP* resp = TS_RESP_create_response(ctx, in);
  unsigned char* der = nullptr;
  int n = i2d_TS_RESP(resp, &der);
  std::string response(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  TS_RESP_free(resp);
  TS_RESP_CTX_free(ctx);
  ASN1_OBJECT_free(policy);
  BIO_free(in);
  X509_free(cert);
  EVP_PKEY_free(key);
  return evidence::parseResponse(response)->der;
}

dossier::DossierInput input(std::size_t captionBytes) {
  static const std::string digest = core::sha256("{\"bench\":true}");
  static const std::string token = makeToken(digest);
  std::string caption = "Neue Kollektion am Märchensee #werbung ";
  while (caption.size() < captionBytes) caption += "Sommer, Sonne, Strand und ein schöner Rucksack. ";
  caption.resize(captionBytes);
  dossier::DossierInput in{.Platform = "instagram", .PostType = "feed", .Caption = caption,
                           .SubmittedAt = std::chrono::system_clock::now(),
                           .MetadataHash = digest, .TimestampToken = token,
                           .GeneratedAt = std::chrono::system_clock::now(),
                           .MetadataJSON = "{\"bench\":true}"};
  for (int i = 0; i < 5; ++i) {
    in.Findings.push_back({.RuleID = "regel-" + std::to_string(i), .RuleVersion = 1,
                           .Severity = core::Severity::Mittel,
                           .Title = "Werbekennzeichnung erst nach der Kürzung sichtbar",
                           .Fix = "Setzen Sie die Kennzeichnung an den Anfang der Caption, damit sie "
                                  "ohne Aufklappen sichtbar ist.",
                           .Sources = {"§ 5a Abs. 4 UWG", "BGH, Urteil vom 9. September 2021 – I ZR 90/20"}});
  }
  for (const char* role : {"creator", "agentur", "marke"}) {
    in.Participants.push_back({.Role = role, .Name = "Beteiligte GmbH", .Vorgegeben = true, .Freigegeben = false});
  }
  return in;
}

constexpr std::size_t kImageBytes = 2'000'000;

enum ImageCase { kJpeg2MB, kPng2MB, kPngAtPixelLimit };

// A still image of at least 2 MB, or the largest PNG that is embedded.
std::string makeImage(ImageCase which) {
  if (which == kPngAtPixelLimit) {
    return testing::makePng({.width = 4096, .height = 2048, .colorType = 6});
  }
  std::string bytes;
  for (std::uint32_t side = 800; bytes.size() < kImageBytes; side += 20) {
    bytes = which == kPng2MB ? testing::makePng({.width = side, .height = side, .noise = true})
                             : testing::makeJpeg(side, side, 90, true);
  }
  return bytes;
}

long peakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

void BM_Generate(benchmark::State& state) {
  dossier::DossierInput in = input(static_cast<std::size_t>(state.range(0)));
  std::size_t pdfBytes = 0;
  for (auto _ : state) {
    std::ostringstream out;
    auto ok = dossier::Generate(out, in);
    if (!ok) state.SkipWithError(ok.error().message().c_str());
    pdfBytes = out.view().size();
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(state.range(0) == 200 ? "typical" : "long caption");
  state.counters["pdf_KB"] = static_cast<double>(pdfBytes) / 1e3;
}

BENCHMARK(BM_Generate)->ArgName("caption")->Arg(200)->Arg(4096)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);

void BM_GenerateWithImage(benchmark::State& state) {
  const auto which = static_cast<ImageCase>(state.range(0));
  dossier::DossierInput in = input(200);
  in.ImageBytes = makeImage(which);
  in.AssetSHA256 = core::sha256(in.ImageBytes);
  std::size_t pdfBytes = 0;
  for (auto _ : state) {
    std::ostringstream out;
    auto ok = dossier::Generate(out, in);
    if (!ok) state.SkipWithError(ok.error().message().c_str());
    pdfBytes = out.view().size();
    benchmark::DoNotOptimize(out);
  }
  const char* kind[] = {"JPEG ", "PNG ", "PNG 4096x2048 RGBA "};
  state.SetLabel(kind[which] + std::to_string(in.ImageBytes.size()) + " B");
  state.counters["pdf_MB"] = static_cast<double>(pdfBytes) / 1e6;
  state.counters["peak_rss_MiB"] = static_cast<double>(peakResidentMiB());
}

BENCHMARK(BM_GenerateWithImage)
    ->ArgName("image")
    ->Arg(kJpeg2MB)
    ->Arg(kPng2MB)
    ->Arg(kPngAtPixelLimit)
    ->Unit(benchmark::kMillisecond);

// A seal key and self-signed certificate, written as PEM files that the
// Sealer reads as the service does.
std::shared_ptr<const seal::Sealer> benchSealer() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("postwach-bench-seal-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench-siegel"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  FILE* k = std::fopen((dir / "key.pem").c_str(), "w");
  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
  FILE* c = std::fopen((dir / "cert.pem").c_str(), "w");
  PEM_write_X509(c, cert);
  std::fclose(c);
  X509_free(cert);
  EVP_PKEY_free(key);
  auto sealer = seal::Sealer::load({.keyFile = dir / "key.pem", .certFile = dir / "cert.pem"});
  std::filesystem::remove_all(dir);
  return sealer ? *sealer : nullptr;
}

void BM_Seal(benchmark::State& state) {
  static const std::shared_ptr<const seal::Sealer> sealer = benchSealer();
  if (!sealer) return state.SkipWithError("seal key could not be made");
  dossier::DossierInput in = input(200);
  in.Sealed = true;
  in.SealSubject = sealer->subject();
  if (state.range(0) == 1) {
    in.ImageBytes = makeImage(kJpeg2MB);
    in.AssetSHA256 = core::sha256(in.ImageBytes);
  }
  std::ostringstream out;
  if (auto ok = dossier::Generate(out, in); !ok) return state.SkipWithError(ok.error().message().c_str());
  const std::string pdf = out.str();
  // A token of the usual size, made once: the round trip is measured apart.
  static const std::string token = makeToken(core::sha256("signature"));
  const seal::DigestStamper stamper = [](const std::string&) -> core::Result<std::string> {
    return token;
  };
  std::size_t sealedBytes = 0;
  for (auto _ : state) {
    auto sealed = seal::sealPdf(*sealer, pdf, stamper);
    if (!sealed) state.SkipWithError(sealed.error().message().c_str());
    else sealedBytes = sealed->size();
    benchmark::DoNotOptimize(sealed);
  }
  state.SetLabel(state.range(0) == 1 ? "typical + JPEG 2 MB, without TSA" : "typical, without TSA");
  state.counters["pdf_MB"] = static_cast<double>(pdf.size()) / 1e6;
  state.counters["added_KB"] = static_cast<double>(sealedBytes - pdf.size()) / 1e3;
}

BENCHMARK(BM_Seal)->ArgName("image")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One request to the authority, as the seal's time-stamp makes it.
void BM_TSARoundTrip(benchmark::State& state) {
  const char* url = std::getenv("POSTWACH_BENCH_TSA_URL");
  if (!url || !*url) return state.SkipWithError("POSTWACH_BENCH_TSA_URL not set");
  evidence::HTTPTimestamper timestamper(url);
  const std::string digest = core::sha256("signature");
  for (auto _ : state) {
    auto token = timestamper.Timestamp(core::Context::background(), digest);
    if (!token) state.SkipWithError(token.error().message().c_str());
    benchmark::DoNotOptimize(token);
  }
  state.SetLabel(url);
}

BENCHMARK(BM_TSARoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
