#include "app/check.h"

#include <unistd.h>

#include <optional>

#include "app/submissions.h"
#include "core/files.h"
#include "core/log.h"
#include "core/sha256.h"
#include "core/quote.h"
#include "core/fiber.h"
#include "core/utf8.h"
#include "store/pg.h"
#include "store/store.h"

namespace postwach::app {
namespace {

constexpr std::string_view kPromptVersion = "v1";

// Adds what the image shows to the extraction. A failure leaves the
// extraction as the caption gave it and says why.
std::string readPicture(const core::Context& ctx, const PictureReading& picture,
                        std::string_view image, extract::Result& extracted) {
  std::optional<core::Result<std::vector<extract::PictureWord>>> read;
  core::fiber::runSlow([&] { read.emplace(picture.reader->Read(ctx, image, picture.limit)); });
  auto& words = *read;
  if (!words) {
    return "Der Text im Standbild konnte nicht gelesen werden (" + words.error().message() +
           "); die Prüfung beruht nur auf der Caption.";
  }
  extract::addPictureFacts(extracted, extract::findPictureLabel(*words, picture.minConfidence));
  return "";
}

}  // namespace

core::Result<CheckOutcome> recordCheck(const core::Context& ctx, const CheckDeps& deps,
                                       const store::User& user, const CheckInput& input) {
  // Text the database cannot store as it is (a NUL byte, malformed UTF-8)
  // is refused before the check: the stored post must be the checked one.
  for (std::string_view field : {input.platform, input.postType, input.caption,
                                 input.consideration}) {
    if (!core::storableText(field)) {
      std::string text = "ungültiges Formular (evtl. zu groß)";
      return std::unexpected(core::userError(text, core::ErrorKind::Invalid));
    }
  }
  // A platform the database does not know is refused as the store refused
  // it, and so after the extractor's own refusals, which the submitter
  // reads first. Until then it reads like any platform but TikTok; its
  // facts are never stored.
  const std::optional<core::Platform> platform = core::parsePlatform(input.platform);
  auto extracted =
      deps.extractor.Extract(ctx, {.Platform = platform.value_or(core::Platform::Instagram),
                                   .Jurisdiction = std::string(kJurisdiction),
                                   .Consideration = std::string(input.consideration),
                                   .Caption = std::string(input.caption),
                                   .PostType = std::string(input.postType)});
  if (!extracted) {
    // The extractor's refusals are written for the person who submitted.
    std::string text = "Extraktion fehlgeschlagen: " + extracted.error().message();
    return std::unexpected(core::Error::explain(
        text, core::Error::wrap("", std::move(extracted.error()), core::ErrorKind::Upstream)));
  }
  if (!platform) {
    return std::unexpected(core::failedStep(
        "Beitrag konnte nicht gespeichert werden",
        core::Error("unknown platform " + core::quote(input.platform), core::ErrorKind::Invalid)));
  }
  std::string pictureProblem;
  if (input.image && deps.picture.reader != nullptr) {
    pictureProblem = readPicture(ctx, deps.picture, input.image->data, *extracted);
  }
  rules::Evaluation evaluation = rules::Evaluate(deps.ruleSet, extracted->Facts);
  CheckOutcome outcome{.needsClarification = evaluation.needsClarification,
                       .facts = extracted->Facts,
                       .pictureProblem = std::move(pictureProblem)};
  if (!evaluation.needsClarification) outcome.findings = std::move(evaluation.findings);

  const std::string modelVersion = deps.extractor.ModelVersion();
  store::NewCheck check{.AccountID = user.AccountID,
                        .Platform = *platform,
                        .PostType = input.postType,
                        .Caption = input.caption,
                        .Status = evaluation.needsClarification ? core::SubmissionStatus::Draft
                                                                : core::SubmissionStatus::Checked,
                        .Payload = extracted->RawJSON,
                        .ModelVersion = modelVersion,
                        .PromptVersion = kPromptVersion,
                        .Image = std::nullopt,
                        .Findings = {},
                        .DerivedFrom = input.derivedFrom};
  if (input.image) {
    check.Image = store::NewImage{
        .Kind = "image", .Purpose = core::AssetPurpose::Initial, .Sha256 = input.image->sha256Hex};
  }
  for (const rules::Finding& f : outcome.findings) {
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
  std::optional<core::Error> imageError;
  auto submission = deps.store.RecordCheck(ctx, check, [&](const store::Submission& s) {
    // Writing and flushing the file waits on the disk: aside, in a fiber.
    std::optional<core::Result<std::string>> result;
    core::fiber::runSlow([&] {
      result.emplace(writeImageFile(deps.assetDir, s.ID, core::AssetPurpose::Initial, *input.image));
    });
    auto& written = *result;
    if (!written) {
      imageError = written.error();
      return written;
    }
    imagePath = *written;
    return written;
  });
  if (!submission) {
    if (!imagePath.empty()) {
      // Only a commit whose outcome is unknown may have stored rows that
      // name the file; a stray file is the lesser harm then.
      if (core::isError(submission.error(), store::ErrOutcomeUnknown)) {
        core::logLine("check: outcome unknown, image kept: " + imagePath);
      } else {
        ::unlink(imagePath.c_str());
      }
    }
    if (imageError) return std::unexpected(std::move(*imageError));
    return std::unexpected(core::failedStep("Beitrag konnte nicht gespeichert werden",
                                            std::move(submission.error())));
  }
  deps.metrics.checkStored();
  outcome.submissionID = submission->ID;
  return outcome;
}

core::Result<CheckOutcome> recheckDraft(const core::Context& ctx, const CheckDeps& deps,
                                        const store::User& user, std::string_view draftID,
                                        std::string_view consideration) {
  auto draft = ownSubmission(ctx, deps.store, user, draftID);
  if (!draft) return std::unexpected(std::move(draft.error()));
  auto unassessed = madeNoAssessment(ctx, deps.store, *draft);
  if (!unassessed) return std::unexpected(std::move(unassessed.error()));
  if (!*unassessed) {
    return std::unexpected(core::userError(
        "Nur ein nicht bewerteter Beitrag kann mit Gegenleistung erneut geprüft werden",
        core::ErrorKind::Conflict));
  }
  if (consideration.empty() || consideration == "unklar") {
    return std::unexpected(core::userError(
        "Bitte angeben, ob es eine Gegenleistung gab (bezahlt, Sachbezug oder keine)",
        core::ErrorKind::Invalid));
  }
  // The draft's image goes with it, byte for byte as it was checked.
  std::optional<Image> image;
  std::string bytes;
  auto asset = deps.store.GetLatestAssetForSubmission(ctx, draft->ID);
  if (asset) {
    // Reading and hashing up to 8 MiB: aside, in a fiber.
    std::optional<decltype(core::readWholeFile(asset->Path, kMaxImageBytes))> read;
    bool same = false;
    core::fiber::runSlow([&] {
      read.emplace(core::readWholeFile(asset->Path, kMaxImageBytes));
      same = *read && core::sha256Hex((*read)->bytes) == asset->SHA256;
    });
    auto& file = *read;
    if (!same) {
      core::logLine("recheck " + draft->ID + ": " + asset->Path + ": image unreadable or changed");
      return std::unexpected(core::userError(
          "Das Standbild des Entwurfs ist nicht mehr lesbar; bitte den Beitrag neu prüfen",
          core::ErrorKind::Internal));
    }
    bytes = std::move(file->bytes);
    image = Image{.data = bytes, .extension = imageExtension(asset->Path), .sha256Hex = asset->SHA256};
  } else if (!core::isError(asset.error(), store::ErrNotFound)) {
    return std::unexpected(
        core::failedStep("Standbild konnte nicht geladen werden", std::move(asset.error())));
  }
  const std::string platform(core::toText(draft->Platform));
  return recordCheck(ctx, deps, user,
                     {.platform = platform,
                      .postType = draft->PostType,
                      .caption = draft->Caption,
                      .consideration = consideration,
                      .image = std::move(image),
                      .derivedFrom = draft->ID});
}

}  // namespace postwach::app
