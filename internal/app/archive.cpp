#include "app/archive.h"

#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <system_error>

#include "app/archive_metadata.h"
#include "app/images.h"
#include "app/picture.h"
#include "app/publication.h"
#include "app/submissions.h"
#include "auth/auth.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/sha256.h"
#include "core/timefmt.h"
#include "core/version.h"
#include "dossier/dossier.h"
#include "extract/engine.h"
#include "store/pg.h"
#include "store/store.h"

namespace postwach::app {
namespace {

using Clock = std::chrono::steady_clock;

// Every archive gets a dossier file of its own, so an earlier package's
// file is never touched: the stored submission ID, the UTC time and a
// random suffix.
core::Result<std::string> dossierFileName(std::string_view submissionID) {
  auto random = auth::NewSessionToken();
  if (!random) return std::unexpected(std::move(random.error()));
  return std::string(submissionID) + "-" +
         core::formatTime(std::chrono::system_clock::now(), "%Y%m%dT%H%M%SZ", true) + "-" +
         random->substr(0, 16) + ".pdf";
}

std::string unreadableImage(int error) {
  if (error == EFBIG) {
    return "Bilddatei ist größer als " + std::to_string(kMaxImageBytes >> 20) + " MB";
  }
  return "Bilddatei nicht lesbar: " + std::error_code(error, std::generic_category()).message();
}

std::string secondsText(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) return std::to_string(timeout.count() / 1000) + " s";
  return std::to_string(timeout.count()) + " ms";
}

// What the archive reads before it hashes: the record and what the dossier
// prints beside it.
struct ArchiveInput {
  store::Submission submission;
  store::Account account;
  std::vector<ArchivedParticipant> matrix;
  rules::Facts facts;
  std::vector<rules::Finding> findings;
  std::vector<dossier::ParticipantRow> participants;
  std::vector<dossier::InsightsProof> insights;
  std::string assetHex, assetBytes, imageBytes, imageReadError, labelCrop;
  // Once the post is tied to its published counterpart.
  std::optional<ArchivedPublication> publication;
  std::optional<dossier::PublicationSection> publicationSection;
};

std::chrono::system_clock::time_point systemTime(core::Timestamp t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
}

// The link and its captures, when there is one.
core::Status loadPublication(const core::Context& ctx, store::Operations& store, ArchiveInput& in) {
  auto link = store.GetPublicationLink(ctx, in.submission.ID);
  if (!link) {
    if (core::isError(link.error(), store::ErrNotFound)) return {};
    return std::unexpected(
        core::failedStep("Veröffentlichung konnte nicht geladen werden", std::move(link.error())));
  }
  auto captures = store.ListPublicationCaptures(ctx, in.submission.ID);
  if (!captures) {
    return std::unexpected(core::failedStep("Veröffentlichung konnte nicht geladen werden",
                                            std::move(captures.error())));
  }
  if (captures->empty()) return {};
  const store::PublicationCapture& first = captures->front();
  ArchivedPublication record{.PlatformPostID = link->PlatformPostID,
                             .Permalink = first.Permalink,
                             .PublishedAt = link->PublishedAt,
                             .AccountName = first.AccountName,
                             .PlatformAccountID = link->PlatformUserID,
                             .ConfirmedByUserID = link->ConfirmedBy,
                             .ConfirmedAt = link->ConfirmedAt};
  dossier::PublicationSection section{
      .Permalink = first.Permalink,
      .PlatformPostID = link->PlatformPostID,
      .AccountName = first.AccountName,
      .PublishedAt =
          link->PublishedAt ? std::optional(systemTime(*link->PublishedAt)) : std::nullopt};
  for (const store::PublicationCapture& c : *captures) {
    const bool deleted = c.Reason == store::kCaptureDeleted;
    const bool equal =
        !deleted && normalisedCaption(c.Caption) == normalisedCaption(in.submission.Caption);
    record.Captures.push_back({.Reason = c.Reason,
                               .FetchedAt = c.FetchedAt,
                               .RequestURL = c.RequestURL,
                               .AnswerSHA256Hex = c.AnswerSHA256,
                               .TimestampedAt = c.TimestampedAt,
                               .Caption = c.Caption,
                               .CaptionEqualsChecked = equal,
                               .LabelPresent = c.DisclosurePresent,
                               .LabelWording = c.DisclosureWording,
                               .LabelBeforeCut = c.DisclosureBeforeCut});
    section.Captures.push_back(
        {.Reason = std::string(captureReasonText(c.Reason)),
         .Deleted = deleted,
         .FetchedAt = systemTime(c.FetchedAt),
         .TimestampedAt = systemTime(c.TimestampedAt),
         .RequestURL = c.RequestURL,
         .AnswerSHA256Hex = c.AnswerSHA256,
         .Caption = c.Caption,
         .CaptionEqualsChecked = equal,
         .CaptionDifference = equal ? "" : captionDifference(in.submission.Caption, c.Caption),
         .LabelPresent = c.DisclosurePresent,
         .LabelWording = c.DisclosureWording,
         .LabelBeforeCut = c.DisclosureBeforeCut,
         .Answer = c.Answer,
         .Token = c.TimestampToken});
  }
  in.publication = std::move(record);
  in.publicationSection = std::move(section);
  return {};
}

core::Result<ArchiveInput> loadArchiveInput(const core::Context& ctx, store::Operations& store,
                                            const store::User& user, std::string_view id) {
  auto submission = ownSubmission(ctx, store, user, id);
  if (!submission) return std::unexpected(std::move(submission.error()));
  ArchiveInput in{.submission = std::move(*submission)};
  const std::string& sid = in.submission.ID;
  auto account = store.GetAccount(ctx, in.submission.AccountID);
  if (!account) {
    return std::unexpected(
        core::failedStep("Konto konnte nicht geladen werden", std::move(account.error())));
  }
  in.account = std::move(*account);
  auto extraction = store.GetLatestExtraction(ctx, sid);
  if (!extraction) {
    if (extraction.error().kind() == core::ErrorKind::NotFound) {
      return std::unexpected(core::Error::explain("Extraktion nicht gefunden", std::move(extraction.error())));
    }
    return std::unexpected(core::failedStep("Extraktion konnte nicht geladen werden",
                                            std::move(extraction.error())));
  }
  auto facts = extract::ParsePayload(extraction->Payload, in.submission.Platform, kJurisdiction);
  if (!facts) {
    return std::unexpected(core::failedStep("gespeicherte Extraktion konnte nicht gelesen werden",
                                            std::move(facts.error())));
  }
  in.facts = std::move(*facts);
  auto findings = currentFindings(ctx, store, sid, "Findings konnten nicht gelesen werden");
  if (!findings) return std::unexpected(std::move(findings.error()));
  in.findings = std::move(*findings);
  auto participants = store.ListParticipants(ctx, sid);
  if (!participants) {
    return std::unexpected(core::failedStep("Beteiligte konnten nicht geladen werden",
                                            std::move(participants.error())));
  }
  for (const store::Participant& p : *participants) {
    in.matrix.push_back({.Role = p.Role,
                         .Name = p.Name,
                         .Vorgegeben = p.Vorgegeben,
                         .Freigegeben = p.Freigegeben,
                         .FreigegebenAt = p.Freigegeben ? p.ApprovedAt : std::nullopt});
    in.participants.push_back(
        {.Role = std::string(core::toText(p.Role)),
         .Name = p.Name,
         .Vorgegeben = p.Vorgegeben,
         .Freigegeben = p.Freigegeben,
         .ApprovedAt = in.matrix.back().FreigegebenAt
                           ? std::optional(std::chrono::time_point_cast<
                                           std::chrono::system_clock::duration>(*p.ApprovedAt))
                           : std::nullopt});
  }
  auto assets = store.ListAssetsForSubmission(ctx, sid);
  if (!assets) {
    return std::unexpected(core::failedStep("Insights-Nachweise konnten nicht geladen werden",
                                            std::move(assets.error())));
  }
  for (const store::Asset& a : *assets) {
    if (a.Purpose != core::AssetPurpose::Insights) continue;
    in.insights.push_back({.SHA256Hex = a.SHA256,
                           .UploadedAt = std::chrono::time_point_cast<
                               std::chrono::system_clock::duration>(a.CreatedAt),
                           .TimestampedAt = a.TimestampedAt ? std::optional(std::chrono::time_point_cast<
                                                                  std::chrono::system_clock::duration>(
                                                                  *a.TimestampedAt))
                                                            : std::nullopt,
                           .Token = a.TimestampToken});
  }
  if (auto loaded = loadPublication(ctx, store, in); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  auto asset = store.GetLatestAssetForSubmission(ctx, sid);
  if (!asset) {
    if (core::isError(asset.error(), store::ErrNotFound)) return in;
    return std::unexpected(
        core::failedStep("Asset konnte nicht geladen werden", std::move(asset.error())));
  }
  in.assetHex = asset->SHA256;
  auto decoded = core::hexDecode(in.assetHex);
  if (!decoded) {
    return std::unexpected(core::failedStep("gespeicherter Asset-Hash konnte nicht gelesen werden",
                                            std::move(decoded.error())));
  }
  in.assetBytes = std::move(*decoded);
  // The image is shown on the dossier; one that cannot be read is named
  // there with its hash, and the archive goes on.
  if (auto image = core::readWholeFile(asset->Path, kMaxImageBytes); image) {
    in.imageBytes = std::move(image->bytes);
    // The label recognised in the image is shown as the check showed it;
    // without it the dossier still names the label's wording.
    if (in.facts.PictureDisclosurePresent && core::sha256Hex(in.imageBytes) == in.assetHex) {
      if (auto crop = labelCrop(in.imageBytes, in.facts); crop) {
        in.labelCrop = std::move(*crop);
      } else {
        core::logLine("archive " + sid + ": label crop: " + crop.error().message());
      }
    }
  } else {
    in.imageReadError = unreadableImage(image.error());
  }
  return in;
}

}  // namespace

core::Result<Stamp> stamp(const core::Context& ctx, const Authority& authority,
                          const std::string& digest) {
  // A TSA that never answers must not hold the request for longer than
  // the configured time.
  core::Context tsaContext = ctx.withTimeout(authority.timeout);
  const Clock::time_point started = Clock::now();
  auto token = authority.timestamper.Timestamp(tsaContext, digest);
  // A client that went away says nothing about the authority.
  if (token || !ctx.stopped()) {
    authority.metrics.timestamped(Clock::now() - started, token.has_value());
  }
  if (token) {
    auto at = evidence::TimestampTime(*token);
    if (!at) {
      return std::unexpected(
          core::failedStep("Zeitstempel konnte nicht gelesen werden", std::move(at.error())));
    }
    return Stamp{.token = std::move(*token), .at = *at};
  }
  if (ctx.stopped()) {
    return std::unexpected(core::Error::wrap("", std::move(token.error()), core::ErrorKind::Canceled));
  }
  if (tsaContext.deadlineExceeded()) {
    std::string text = "Zeitstempel fehlgeschlagen: TSA hat nicht innerhalb von " +
                       secondsText(authority.timeout) + " geantwortet";
    return std::unexpected(core::Error::explain(
        text, core::Error::wrap("", std::move(token.error()), core::ErrorKind::Deadline)));
  }
  // A token that failed the check against the trust anchors says why.
  if (!token.error().userText().empty()) {
    return std::unexpected(core::Error::wrap("", std::move(token.error()), core::ErrorKind::Upstream));
  }
  // The user reads what went wrong in our words; the client's text, with
  // the authority's address and answer, goes to the log.
  std::string text = token.error().kind() == core::ErrorKind::Unavailable
                         ? "Zeitstempel fehlgeschlagen: TSA nicht erreichbar"
                         : "Zeitstempel fehlgeschlagen: TSA hat keine gültige Antwort geliefert";
  return std::unexpected(core::Error::explain(
      text, core::Error::wrap("", std::move(token.error()), core::ErrorKind::Upstream)));
}

core::Result<Archived> archive(const core::Context& ctx, const ArchiveDeps& deps,
                               const store::User& user, std::string_view submissionID) {
  const Clock::time_point started = Clock::now();
  auto in = loadArchiveInput(ctx, deps.store, user, submissionID);
  if (!in) return std::unexpected(std::move(in.error()));
  const store::Submission& submission = in->submission;
  const ArchiveMetadata record{.SubmissionID = submission.ID,
                               .Platform = submission.Platform,
                               .PostType = submission.PostType,
                               .Caption = submission.Caption,
                               .Facts = in->facts,
                               .Findings = in->findings,
                               .AssetSHA256Hex = in->assetHex,
                               .AccountID = in->account.ID,
                               .AccountName = in->account.Name,
                               .ArchivedByUserID = user.ID,
                               .ArchivedByEmail = user.Email,
                               .CheckedAt = submission.CreatedAt,
                               .Participants = std::move(in->matrix),
                               .RulesSHA256Hex = std::string(deps.rulesSHA256),
                               .SoftwareVersion = std::string(core::softwareVersion()),
                               .Publication = in->publication};
  const int version = recordVersion(record);
  std::string metadata = encodeArchiveMetadata(record);
  auto digest = evidence::HashMetadata(metadata);
  if (!digest) {
    return std::unexpected(core::failedStep("Metadaten-Hash fehlgeschlagen", std::move(digest.error())));
  }
  const Clock::time_point loaded = Clock::now();
  // The token's time is read here, before anything is written, so that an
  // archive is never reported as failed after its rows were stored.
  auto timestamp = stamp(ctx, {deps.timestamper, deps.tsaTimeout, deps.metrics}, *digest);
  if (!timestamp) return std::unexpected(std::move(timestamp.error()));
  const Clock::time_point stamped = Clock::now();

  if (auto made = core::makeDirectories(deps.dossierDir, 0750); !made) {
    return std::unexpected(core::failedStep("Dossier-Verzeichnis konnte nicht angelegt werden",
                                            std::move(made.error())));
  }
  auto name = dossierFileName(submission.ID);
  if (!name) {
    return std::unexpected(core::failedStep("Dossier-Datei konnte nicht angelegt werden",
                                            std::move(name.error())));
  }
  auto file = core::NewFile::create(deps.dossierDir, *name, 0640);
  if (!file) {
    return std::unexpected(core::failedStep("Dossier-Datei konnte nicht angelegt werden",
                                            std::move(file.error())));
  }
  std::ostringstream pdf;
  auto generated = dossier::Generate(
      pdf, {.Platform = std::string(core::toText(submission.Platform)),
            .PostType = submission.PostType,
            .Caption = submission.Caption,
            .SubmittedAt = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                submission.CreatedAt),
            .Facts = in->facts,
            .Findings = in->findings,
            .Participants = in->participants,
            .Insights = in->insights,
            .AssetSHA256 = in->assetBytes,
            .MetadataHash = *digest,
            .TimestampToken = timestamp->token,
            .GeneratedAt = std::chrono::system_clock::now(),
            .MetadataJSON = metadata,
            .SubmissionID = submission.ID,
            .ImageBytes = std::move(in->imageBytes),
            .ImageReadError = in->imageReadError,
            .LabelCrop = std::move(in->labelCrop),
            .TokenCheckedAgainstAnchors = deps.timestamper.ChecksTrust(),
            .Record = {.Version = version,
                       .AccountID = in->account.ID,
                       .AccountName = in->account.Name,
                       .ArchivedByUserID = user.ID,
                       .ArchivedByEmail = user.Email,
                       .RulesSHA256Hex = std::string(deps.rulesSHA256),
                       .SoftwareVersion = std::string(core::softwareVersion())},
            .Sealed = deps.sealer != nullptr,
            .SealSubject = deps.sealer ? deps.sealer->subject() : "",
            .Publication = in->publicationSection});
  // The seal covers the finished file; its failure leaves nothing stored.
  std::string sealed;
  if (generated && deps.sealer) {
    auto result = seal::sealPdf(*deps.sealer, pdf.view(), [&](const std::string& sealDigest)
                                    -> core::Result<std::string> {
      auto sealStamp = stamp(ctx, {deps.timestamper, deps.tsaTimeout, deps.metrics}, sealDigest);
      if (!sealStamp) return std::unexpected(std::move(sealStamp.error()));
      return std::move(sealStamp->token);
    });
    if (!result) return std::unexpected(std::move(result.error()));
    sealed = std::move(*result);
  }
  const std::string_view dossierBytes = deps.sealer ? std::string_view(sealed) : pdf.view();
  if (generated) generated = file->write(dossierBytes);
  if (!generated) {
    return std::unexpected(
        core::failedStep("Dossier konnte nicht erzeugt werden", std::move(generated.error())));
  }
  // The file is complete and on disk under its final name before any row
  // names it: a row without its file must never exist.
  if (auto committed = file->commit(); !committed) {
    return std::unexpected(core::failedStep("Dossier-Datei konnte nicht angelegt werden",
                                            std::move(committed.error())));
  }
  const Clock::time_point written = Clock::now();
  const std::string digestHex = core::hexLower(*digest);
  const std::string dossierHex = core::sha256Hex(dossierBytes);
  auto stored = deps.store.RecordArchive(ctx, {.SubmissionID = submission.ID,
                                               .DossierPath = file->path(),
                                               .SHA256 = digestHex,
                                               .TimestampToken = timestamp->token,
                                               .DossierSHA256 = dossierHex,
                                               .RecordVersion = version});
  if (!stored) {
    if (core::isError(stored.error(), store::ErrOutcomeUnknown)) {
      // The rows may be stored and name the file: it stays. If they are
      // not, a file without a row proves nothing and harms nobody.
      core::logLine("archive " + submission.ID + ": outcome unknown, dossier kept: " + file->path());
    } else {
      ::unlink(file->path().c_str());
    }
    return std::unexpected(core::failedStep("Evidence-Package konnte nicht gespeichert werden",
                                            std::move(stored.error())));
  }
  deps.metrics.archiveStored();
  return Archived{.submissionID = submission.ID,
                  .timestampedAt = timestamp->at,
                  .database = (loaded - started) + (Clock::now() - written),
                  .authority = stamped - loaded,
                  .dossier = written - stamped};
}

core::Result<core::FileContent> dossierFile(const core::Context& ctx, store::Operations& store,
                                            const store::User& user,
                                            std::string_view submissionID) {
  const std::string noDossier = "Kein Dossier für diesen Beitrag gefunden";
  auto notFound = [&](core::Error err) {
    if (err.kind() == core::ErrorKind::NotFound) return core::Error::explain(noDossier, std::move(err));
    return core::failedStep("Dossier konnte nicht geladen werden", std::move(err));
  };
  auto submission = ownSubmission(ctx, store, user, submissionID);
  if (!submission) return std::unexpected(notFound(std::move(submission.error())));
  auto package = store.GetLatestEvidencePackage(ctx, submission->ID);
  if (!package) return std::unexpected(notFound(std::move(package.error())));
  auto file = core::readWholeFile(package->DossierPath);
  if (file) {
    // The file must be the one that was archived: a dossier changed on
    // disk is evidence of nothing and is not handed out.
    if (package->DossierSHA256.empty() ||
        core::sha256Hex(file->bytes) == package->DossierSHA256) {
      return std::move(*file);
    }
    core::logLine("dossier " + submission->ID + ": " + package->DossierPath +
                  ": Inhalt weicht vom archivierten SHA-256 " + package->DossierSHA256 + " ab");
    return std::unexpected(core::userError(
        "Dossier-Datei wurde nach der Archivierung verändert und wird nicht ausgeliefert",
        core::ErrorKind::Internal));
  }
  core::logLine("dossier " + submission->ID + ": " + package->DossierPath + ": " +
                std::error_code(file.error(), std::generic_category()).message());
  if (file.error() == ENOENT || file.error() == ENOTDIR) {
    return std::unexpected(core::userError("404 page not found", core::ErrorKind::NotFound));
  }
  if (file.error() == EACCES || file.error() == EPERM) {
    return std::unexpected(core::userError("403 Forbidden", core::ErrorKind::Forbidden));
  }
  return std::unexpected(core::userError("500 Internal Server Error", core::ErrorKind::Internal));
}

}  // namespace postwach::app
