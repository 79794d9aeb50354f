// Health, the start page, the pre-publish check, archiving and the dossier
// download.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kainjow/mustache.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <sstream>

#include "auth/auth.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "core/timefmt.h"
#include "dossier/dossier.h"
#include "store/store.h"
#include "web/archive_metadata.h"
#include "web/files.h"
#include "web/server.h"
#include "web/static_files.h"
#include "web/views.h"

namespace postwach::web {
namespace {

using kainjow::mustache::data;

// 8 << 20 is 8388608 bytes. The messages shift the value back by 20 to print "8 MB", so a limit
// that isn't a whole number of mebibytes would be shown rounded down. The same limit applies to
// uploading a still and to reading it back for the dossier.
constexpr std::size_t kMaxImageBytes = 8 << 20;
// Used both when a caption is sent for extraction and when the stored payload is parsed again for
// the archive. The two uses have to agree, or facts would be read back under another jurisdiction
// than they were extracted for.
constexpr std::string_view kJurisdiction = "DE";
// Stored with each check beside the model version, so that a row tells which prompt version it was
// recorded under.
constexpr std::string_view kPromptVersion = "v1";

// Builds the data for the result page. A mustache section over a list repeats for each entry, so
// HasFindings is passed separately for markup that should appear once around the list or be
// replaced when it is empty.
data resultView(std::string_view submissionID, bool needsClarification, bool canArchive,
                const std::vector<rules::Finding>& findings) {
  data view;
  view.set("SubmissionID", std::string(submissionID));
  view.set("NeedsClarification", needsClarification);
  view.set("CanArchive", canArchive);
  view.set("HasFindings", !findings.empty());
  view.set("Findings", findingList(findings));
  return view;
}

// Every archive gets a dossier file of its own, so an earlier package's
// file is never touched: the stored submission ID, the UTC time and a
// random suffix.
core::Result<std::string> dossierFileName(std::string_view submissionID) {
  // A failure to get random characters ends the naming, because the time in the name has only
  // second resolution: two archives of one post within the same second differ by the suffix alone.
  auto random = auth::NewSessionToken();
  if (!random) return std::unexpected(std::move(random.error()));
  return std::string(submissionID) + "-" +
         core::formatTime(std::chrono::system_clock::now(), "%Y%m%dT%H%M%SZ", true) + "-" +
         random->substr(0, 16) + ".pdf";
}

// Takes an errno value as readWholeFile reports it. EFBIG stands for the size limit and gets a
// text with the limit in it, "größer als 8 MB"; other values get the system's own description.
std::string unreadableImage(int error) {
  if (error == EFBIG) {
    return "Bilddatei ist größer als " + std::to_string(kMaxImageBytes >> 20) + " MB";
  }
  return "Bilddatei nicht lesbar: " + std::error_code(error, std::generic_category()).message();
}

// Whole seconds are printed as seconds and anything else in milliseconds, so nothing is rounded
// away: 30000 ms gives "30 s", 1500 ms gives "1500 ms".
std::string secondsText(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) return std::to_string(timeout.count() / 1000) + " s";
  return std::to_string(timeout.count()) + " ms";
}

}  // namespace

// Answers from constants without asking the store, the extractor or the timestamp authority, so it
// reports that the process serves requests and says nothing about those services.
void Server::handleHealth(Request&, Response& res) const {
  res.headers.set("Content-Type", "application/json");
  res.body = R"({"ok":true})";
}

void Server::handleIndex(Request& req, Response& res) const {
  data page;
  page.set("Title", "Pre-Publish-Prüfung");
  page.set("Nav", navFor(currentUser(req)));
  render(res, "index", page, "Seite konnte nicht gerendert werden");
}

// Runs one check from form to result page: validate the fields and the image, extract facts,
// evaluate the rules, then store post, findings and image together. Nothing is stored before
// extraction has succeeded, so a refused form or a failed extraction leaves no row and no file.
void Server::handleCheck(Request& req, Response& res) const {
  constexpr std::string_view kFormError = "ungültiges Formular (evtl. zu groß)";
  Form fallback;
  auto parsed = parseMultipartForm(req, &fallback);
  // ErrNotMultipart is no failure here: the form came URL-encoded and its values are in fallback.
  // Other parse errors end the request.
  if (!parsed && !core::isError(parsed.error(), ErrNotMultipart)) return writeError(res, 400, kFormError);
  // Refers to one of the two locals without copying. The field views taken below point into that
  // form, so parsed and fallback have to stay unchanged until the handler returns.
  const Form& form = parsed ? *parsed : fallback;

  std::string_view platform = form.value("platform");
  std::string_view postType = form.value("post_type");
  std::string_view caption = form.value("caption");
  std::string_view consideration = form.value("consideration");
  // A missing field reads as empty, so this one test covers fields that were left out and fields
  // that were left blank.
  if (platform.empty() || postType.empty() || caption.empty() || consideration.empty()) {
    return writeError(res, 400, "Plattform, Beitragstyp, Gegenleistung und Caption sind Pflichtfelder");
  }
  // Text the database cannot store as it is (a NUL byte, malformed UTF-8)
  // is refused before the check: the stored post must be the checked one.
  for (std::string_view field : {platform, postType, caption, consideration}) {
    if (!storableText(field)) return writeError(res, 400, kFormError);
  }
  // Two layers: an error means the upload was refused, while a success may still hold an empty
  // optional, meaning that no still was sent. The image is optional for a check.
  auto image = readUploadedAsset(form, "standbild");
  if (!image) return writeError(res, 400, image.error().message());
  const store::User& user = currentUser(req);

  auto extracted = extractor_->Extract(req.context, {.Platform = std::string(platform),
                                                     .Jurisdiction = std::string(kJurisdiction),
                                                     .Consideration = std::string(consideration),
                                                     .Caption = std::string(caption)});
  // 502 rather than 500, since the failure comes from the extraction step and not from the
  // handler's own work.
  if (!extracted) {
    return writeError(res, 502, "Extraktion fehlgeschlagen: " + extracted.error().message());
  }
  rules::Evaluation evaluation = rules::Evaluate(ruleSet_, extracted->Facts);

  const std::string modelVersion = extractor_->ModelVersion();
  // The status follows the evaluation: "draft" while facts still need clarification, "checked"
  // otherwise. The raw extraction JSON is kept as the payload, which handleArchive later parses
  // instead of extracting again.
  store::NewCheck check{.AccountID = user.AccountID,
                        .Platform = platform,
                        .PostType = postType,
                        .Caption = caption,
                        .Status = evaluation.needsClarification ? "draft" : "checked",
                        .Payload = extracted->RawJSON,
                        .ModelVersion = modelVersion,
                        .PromptVersion = kPromptVersion,
                        .Image = std::nullopt,
                        .Findings = {}};
  // Only the hash and the labels go into the check. The bytes are written by the callback given to
  // RecordCheck, once the submission has an ID to name the file after.
  if (*image) check.Image = store::NewImage{.Kind = "image", .Purpose = "initial", .Sha256 = (*image)->sha256Hex};
  const std::vector<rules::Finding> none;
  // While clarification is needed, findings are neither stored nor shown, even if the evaluation
  // produced some. Both arms are named vectors, so the reference binds to one of them without a
  // copy and both must outlive the rendering below.
  const auto& findings = evaluation.needsClarification ? none : evaluation.findings;
  for (const rules::Finding& f : findings) {
    check.Findings.push_back({.RuleID = f.RuleID,
                              .RuleVersion = f.RuleVersion,
                              .Severity = f.Severity,
                              .Title = f.Title,
                              .Fix = f.Fix,
                              .Sources = f.Sources});
  }
  // The image file is written inside the transaction; if anything after it
  // fails, nothing is committed and the file goes too.
  std::string imagePath;
  // Keeps the file error apart from database errors, so that the answer can carry the text of the
  // failed write without the prefix used for a post that could not be saved.
  std::optional<core::Error> imageError;
  // The callback dereferences the optional image, so it may run only when check.Image was set
  // above. It returns the path for the row, or the error that makes RecordCheck fail.
  auto submission = store_->RecordCheck(req.context, check, [&](const store::Submission& s) {
    auto written = writeAssetFile(s.ID, "initial", **image);
    if (!written) {
      imageError = written.error();
      return written;
    }
    // Set only after a successful write: a non-empty imagePath means there is a file to remove if
    // a later step of the transaction fails.
    imagePath = *written;
    return written;
  });
  if (!submission) {
    // A stop may have come while the commit was under way; then it is not
    // known whether the rows exist, and a stray file is the lesser harm
    // than a stored row whose image is gone.
    if (!imagePath.empty() && !core::isError(submission.error(), core::ErrCanceled)) {
      ::unlink(imagePath.c_str());
    }
    if (imageError) return writeError(res, 500, imageError->message());
    return writeError(res, 500, "Beitrag konnte nicht gespeichert werden: " + submission.error().message());
  }
  metrics_->checkStored();
  // Archiving is offered exactly when no clarification is needed, and the page gets the same
  // findings that were stored.
  render(res, "result",
         resultView(submission->ID, evaluation.needsClarification, !evaluation.needsClarification,
                    findings),
         "Ergebnis konnte nicht gerendert werden");
}

namespace {

// A file name's extension as it is kept on disk: a dot and up to ten ASCII
// letters and digits, or ".bin" for anything else.
std::string assetExtension(std::string_view fileName) {
  // Only the part after the last dot counts: "foto.tar.gz" gives ".gz". A name without a dot gives
  // ".bin", and so does one that ends in a dot, because the remaining extension is empty.
  std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return ".bin";
  std::string_view ext = fileName.substr(dot + 1);
  // The result becomes part of a path, so separators, further dots and control characters must not
  // get through. Ten characters still pass, eleven turn into ".bin". The explicit ranges keep the
  // test independent of the locale, and upper case is kept as sent.
  bool plain = !ext.empty() && ext.size() <= 10 && std::ranges::all_of(ext, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  return plain ? "." + std::string(ext) : ".bin";
}

}  // namespace

// Three outcomes: an error for a refused file, an empty optional when the field has no file, or
// the asset with its hash. The asset's data is a view into the request body and must not be used
// after the request is gone.
core::Result<std::optional<uploadedAsset>> Server::readUploadedAsset(const Form& form,
                                                                     std::string_view field) const {
  const FilePart* part = form.file(field);
  if (!part) return std::optional<uploadedAsset>();
  if (!part->contentType.starts_with("image/")) {
    return core::fail("nur Bilddateien sind als Standbild erlaubt");
  }
  // A file of exactly 8388608 bytes is still accepted; one byte more is refused.
  if (part->data.size() > kMaxImageBytes) {
    return core::fail("Standbild ist zu groß (max. " + std::to_string(kMaxImageBytes >> 20) + " MB)");
  }
  // The hash is taken over the bytes as received, before anything is written, so it describes the
  // upload and not what a later read from disk returns.
  return std::optional<uploadedAsset>(uploadedAsset{.data = part->data,
                                                    .extension = assetExtension(part->fileName),
                                                    .sha256Hex = core::sha256Hex(part->data)});
}

// Writes the image below the asset directory and returns the path that belongs in the row. It
// creates no row itself: the caller has to record the path, or remove the file if that fails.
core::Result<std::string> Server::writeAssetFile(std::string_view submissionID,
                                                 std::string_view purpose,
                                                 const uploadedAsset& asset) const {
  if (auto ok = makeDirectories(assetDir_, 0750); !ok) {
    return core::wrapped("Asset-Verzeichnis konnte nicht angelegt werden: ", std::move(ok.error()));
  }
  std::string name(submissionID);
  // The initial image is named by the submission ID alone, as there is one per post. Images for
  // other purposes may come repeatedly, so purpose and nanoseconds since 1970 are added,
  // "<ID>-<purpose>-<nanoseconds>.jpg", to keep a later one from replacing an earlier one.
  if (purpose != "initial") {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    name += "-" + std::string(purpose) + "-" + std::to_string(nanos.count());
  }
  name += asset.extension;
  // lexically_normal tidies the text of the path only. It doesn't look at the disk, so symbolic
  // links stay as they are and a relative directory stays relative to the working directory.
  std::string path = (std::filesystem::path(assetDir_) / name).lexically_normal().string();
  if (auto ok = writeFile(path, asset.data, 0640); !ok) {
    return core::wrapped("Standbild konnte nicht gespeichert werden: ", std::move(ok.error()));
  }
  return path;
}

// Adds an image to an existing submission. The file comes first and the row second, so a row never
// names a file that has yet to be written; if the row fails, the file is removed again.
core::Status Server::storeAsset(const core::Context& ctx, std::string_view submissionID,
                                std::string_view purpose, const uploadedAsset& asset) const {
  auto path = writeAssetFile(submissionID, purpose, asset);
  if (!path) return std::unexpected(std::move(path.error()));
  auto created = store_->CreateAsset(ctx, submissionID, "image", purpose, *path, asset.sha256Hex);
  if (!created) {
    ::unlink(path->c_str());
    return core::wrapped("Asset konnte nicht gespeichert werden: ", std::move(created.error()));
  }
  return {};
}

// Turns a stored check into evidence. The stored rows are encoded as metadata, the metadata is
// hashed, the hash is timestamped, and the dossier with the token is written before the package
// row that points to it. Each step needs the result of the one before, so the order can't be
// changed freely.
void Server::handleArchive(Request& req, Response& res) const {
  Form fallback;
  auto parsed = parseMultipartForm(req, &fallback);
  if (!parsed && !core::isError(parsed.error(), ErrNotMultipart)) {
    return writeError(res, 400, "ungültiges Formular");
  }
  const Form& form = parsed ? *parsed : fallback;
  std::string id(form.value("submission_id"));
  if (id.empty()) return writeError(res, 400, "submission_id ist Pflicht");

  using Clock = std::chrono::steady_clock;
  // A steady clock, because the points are only subtracted from each other; an adjustment of the
  // system time would distort the durations.
  const Clock::time_point started = Clock::now();
  auto submission = store_->GetSubmission(req.context, id);
  if (!submission) {
    return writeError(res, 404, "Beitrag nicht gefunden: " + submission.error().message());
  }
  // A post of another account is answered with 404, as if it did not exist. The check stands
  // before the extraction, findings, participants and image are loaded.
  if (submission->AccountID != currentUser(req).AccountID) {
    return writeError(res, 404, "Beitrag nicht gefunden");
  }
  auto extraction = store_->GetLatestExtraction(req.context, id);
  if (!extraction) {
    return writeError(res, 404, "Extraktion nicht gefunden: " + extraction.error().message());
  }
  // Works from the payload saved with the check, so archiving makes no new extraction and the
  // dossier rests on the facts that were stored.
  auto facts = extract::ParsePayload(extraction->Payload, submission->Platform, kJurisdiction);
  if (!facts) {
    return writeError(res, 500, "gespeicherte Extraktion konnte nicht gelesen werden: " +
                                    facts.error().message());
  }
  auto storedFindings = store_->ListCurrentFindings(req.context, id);
  if (!storedFindings) {
    return writeError(res, 500, "Findings konnten nicht gelesen werden: " +
                                    storedFindings.error().message());
  }
  std::vector<rules::Finding> findings;
  for (const store::Finding& f : *storedFindings) findings.push_back(toRuleFinding(f));
  auto participants = store_->ListParticipants(req.context, id);
  if (!participants) {
    return writeError(res, 500, "Beteiligte konnten nicht geladen werden: " +
                                    participants.error().message());
  }
  std::vector<dossier::ParticipantRow> participantRows;
  for (const store::Participant& p : *participants) {
    participantRows.push_back(
        {.Role = p.Role, .Name = p.Name, .Vorgegeben = p.Vorgegeben, .Freigegeben = p.Freigegeben});
  }
  // All four stay empty for a post without an image. Otherwise assetHex goes into the metadata and
  // assetBytes, the same hash decoded, into the dossier, together with either the image or the
  // reason it could not be read.
  std::string assetHex, assetBytes, imageBytes, imageReadError;
  // ErrNotFound means the post has no image, which is fine. Any other error stops the archive,
  // since otherwise the dossier would pass for one of a post without an image.
  if (auto asset = store_->GetLatestAssetForSubmission(req.context, id); asset) {
    assetHex = asset->SHA256;
    auto decoded = core::hexDecode(assetHex);
    if (!decoded) {
      return writeError(res, 500, "gespeicherter Asset-Hash konnte nicht gelesen werden: " +
                                      decoded.error().message());
    }
    assetBytes = std::move(*decoded);
    // The image is shown on the dossier; one that cannot be read is named
    // there with its hash, and the archive goes on.
    if (auto image = readWholeFile(asset->Path, kMaxImageBytes); image) {
      imageBytes = std::move(image->bytes);
    } else {
      imageReadError = unreadableImage(image.error());
    }
  } else if (!core::isError(asset.error(), store::ErrNotFound)) {
    return writeError(res, 500, "Asset konnte nicht geladen werden: " + asset.error().message());
  }

  // This exact string is hashed here and handed to the dossier as MetadataJSON further down. It
  // must not be encoded a second time or altered in between: a single changed byte gives another
  // hash than the timestamped one. The image enters the metadata through its hash only.
  std::string metadata = encodeArchiveMetadata({.SubmissionID = submission->ID,
                                                .Platform = submission->Platform,
                                                .PostType = submission->PostType,
                                                .Caption = submission->Caption,
                                                .Facts = *facts,
                                                .Findings = findings,
                                                .AssetSHA256Hex = assetHex});
  auto digest = evidence::HashMetadata(metadata);
  if (!digest) {
    return writeError(res, 500, "Metadaten-Hash fehlgeschlagen: " + digest.error().message());
  }
  // A TSA that never answers must not hold the request (and its worker)
  // for longer than the configured time.
  core::Context tsaContext = req.context.withTimeout(tsaTimeout_);
  const Clock::time_point loaded = Clock::now();
  // Only the digest is handed over for timestamping, not the post or its metadata.
  auto token = timestamper_->Timestamp(tsaContext, *digest);
  const Clock::time_point stamped = Clock::now();
  // A client that went away says nothing about the authority.
  if (token || !req.context.stopped()) metrics_->timestamped(stamped - loaded, token.has_value());
  if (!token) {
    // The derived context can end because its own time ran out or because the request was stopped.
    // Only the first is reported as a timeout of the TSA; with a limit of 10000 ms the text says
    // "innerhalb von 10 s".
    if (tsaContext.deadlineExceeded() && !req.context.stopped()) {
      return writeError(res, 502, "Zeitstempel fehlgeschlagen: TSA hat nicht innerhalb von " +
                                      secondsText(tsaTimeout_) + " geantwortet");
    }
    return writeError(res, 502, "Zeitstempel fehlgeschlagen: " + token.error().message());
  }

  // Files are touched only once the token is there, so a failed timestamp leaves nothing behind in
  // the dossier directory.
  if (auto made = makeDirectories(dossierDir_, 0750); !made) {
    return writeError(res, 500,
                      "Dossier-Verzeichnis konnte nicht angelegt werden: " + made.error().message());
  }
  auto name = dossierFileName(submission->ID);
  if (!name) {
    return writeError(res, 500, "Dossier-Datei konnte nicht angelegt werden: " + name.error().message());
  }
  auto file = NewFile::create(dossierDir_, *name, 0640);
  if (!file) {
    return writeError(res, 500, "Dossier-Datei konnte nicht angelegt werden: " + file.error().message());
  }
  // The PDF is built in memory and written in one go, so an error during generation shows up
  // before any of its bytes reach the file.
  std::ostringstream pdf;
  auto generated = dossier::Generate(pdf, {.Platform = submission->Platform,
                                           .PostType = submission->PostType,
                                           .Caption = submission->Caption,
                                           .SubmittedAt = std::chrono::time_point_cast<
                                               std::chrono::system_clock::duration>(submission->CreatedAt),
                                           .Facts = *facts,
                                           .Findings = findings,
                                           .Participants = participantRows,
                                           .AssetSHA256 = assetBytes,
                                           .MetadataHash = *digest,
                                           .TimestampToken = *token,
                                           .GeneratedAt = std::chrono::system_clock::now(),
                                           .MetadataJSON = metadata,
                                           .SubmissionID = submission->ID,
                                           .ImageBytes = std::move(imageBytes),
                                           .ImageReadError = imageReadError});
  // Writing is skipped when generation failed. Reusing the variable brings both failures to the
  // same answer below.
  if (generated) generated = file->write(pdf.view());
  if (!generated) {
    return writeError(res, 500, "Dossier konnte nicht erzeugt werden: " + generated.error().message());
  }
  // Has to come before the package row is created, so that the row refers to a finished dossier.
  if (auto committed = file->commit(); !committed) {
    return writeError(res, 500,
                      "Dossier-Datei konnte nicht angelegt werden: " + committed.error().message());
  }
  const Clock::time_point written = Clock::now();
  auto package = store_->CreateEvidencePackage(req.context, id, file->path(),
                                               core::hexLower(*digest), *token);
  if (!package) {
    // A dossier without its package proves nothing and would be found by
    // nobody: it goes.
    ::unlink(file->path().c_str());
    return writeError(res, 500, "Evidence-Package konnte nicht gespeichert werden: " +
                                    package.error().message());
  }
  // Set last, after the package is stored: a post isn't marked "published" by this handler without
  // evidence to go with it.
  if (auto ok = store_->SetSubmissionStatus(req.context, id, "published"); !ok) {
    return writeError(res, 500, "Status konnte nicht aktualisiert werden: " + ok.error().message());
  }
  metrics_->archiveStored();
  // The time shown is read from the token, not from the server's clock, so the page states the
  // moment that the authority attested.
  auto stampedAt = evidence::TimestampTime(*token);
  if (!stampedAt) {
    return writeError(res, 500, "Zeitstempel konnte nicht gelesen werden: " +
                                    stampedAt.error().message());
  }
  data view;
  view.set("SubmissionID", id);
  view.set("DossierURL", "/dossier/" + id);
  view.set("TimestampedAt", core::formatTime(*stampedAt, "%d.%m.%Y %H:%M:%S UTC", true));
  render(res, "archived", view, "Ergebnis konnte nicht gerendert werden");
  // Where the time went, for benchmarks and browser developer tools:
  // reading and writing rows, the TSA round trip, the dossier file.
  auto ms = [](Clock::duration d) {
    // Server-Timing expects milliseconds. std::to_string prints six decimals, so 1.5 ms becomes
    // "1.500000".
    return std::to_string(std::chrono::duration<double, std::milli>(d).count());
  };
  // The db figure adds two spans, from started to loaded and from written until now, so it also
  // holds reading the image, hashing the metadata and rendering the page. The pdf figure runs from
  // the token's arrival to the committed file.
  res.headers.set("Server-Timing", "db;dur=" + ms((loaded - started) + (Clock::now() - written)) +
                                       ", tsa;dur=" + ms(stamped - loaded) +
                                       ", pdf;dur=" + ms(written - stamped));
}

void Server::handleDossierDownload(Request& req, Response& res) const {
  constexpr std::string_view kNoDossier = "Kein Dossier für diesen Beitrag gefunden";
  std::string id(req.pathValue("id"));
  auto submission = store_->GetSubmission(req.context, id);
  // An unknown ID, a post of another account and a post without a package all get the same status
  // and text, so the answer doesn't tell them apart. The order matters: the account may be read
  // only when the submission was found.
  if (!submission || submission->AccountID != currentUser(req).AccountID) {
    return writeError(res, 404, kNoDossier);
  }
  // A post can be archived more than once, each time with its own file; the download serves the
  // latest package.
  auto package = store_->GetLatestEvidencePackage(req.context, id);
  if (!package) return writeError(res, 404, kNoDossier);

  auto file = readWholeFile(package->DossierPath);
  if (!file) {
    // The error is an errno value. A path that no longer leads to a file counts as not found,
    // missing permission as forbidden, and the rest as a server error; the path itself is not
    // revealed in any of them.
    if (file.error() == ENOENT || file.error() == ENOTDIR) {
      return writeError(res, 404, "404 page not found");
    }
    if (file.error() == EACCES || file.error() == EPERM) return writeError(res, 403, "403 Forbidden");
    return writeError(res, 500, "500 Internal Server Error");
  }
  res.headers.set("Content-Type", "application/pdf");
  serveContent(req, res, file->modified, file->bytes);
}

}  // namespace postwach::web
