#include "core/hex.h"
#include "core/sha256.h"
#include "dossier/dossier.h"
#include "evidence/evidence.h"

namespace postwach::dossier {
namespace {

// "SHA256" as a reader knows it: "SHA-256".
std::string algorithmName(std::string_view shortName) {
  if (shortName.starts_with("SHA") && shortName.size() > 3 && shortName[3] >= '0' &&
      shortName[3] <= '9') {
    return "SHA-" + std::string(shortName.substr(3));
  }
  return std::string(shortName);
}

TimestampDetails timestampDetails(const evidence::ParsedToken& token) {
  return {.Subject = token.signerSubject,
          .Issuer = token.signerIssuer,
          .TSAName = token.tsaName,
          .SerialHex = token.serialHex,
          .Policy = token.policy,
          .HashAlgorithm = algorithmName(token.hashAlgorithm),
          .DevelopmentAuthority = token.developmentAuthority};
}

// The attachment's name, its extension from the file's first bytes so that
// the reader's system opens it.
std::string attachmentName(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "standbild.png";
  if (bytes.starts_with("\xff\xd8\xff")) return "standbild.jpg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "standbild.gif";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return "standbild.webp";
  }
  return "standbild.bin";
}

// Only the bytes of the checked image are embedded: a file that no longer
// matches its stored hash is named, not shown.
StillImage stillImage(const DossierInput& in) {
  StillImage image;
  if (in.AssetSHA256.empty()) return image;
  image.Present = true;
  image.SHA256Hex = core::hexLower(in.AssetSHA256);
  if (!in.ImageReadError.empty()) {
    image.Problem = in.ImageReadError;
  } else if (std::string actual = core::sha256Hex(in.ImageBytes); actual != image.SHA256Hex) {
    image.Problem = "die Bilddatei stimmt nicht mehr mit dem geprüften Bild überein (SHA-256 der Datei: " +
                    actual + ")";
  } else {
    image.Bytes = in.ImageBytes;
    image.AttachmentName = attachmentName(image.Bytes);
    image.LabelCrop = in.LabelCrop;
  }
  return image;
}

}  // namespace

core::Result<DossierContent> BuildContent(const DossierInput& in) {
  if (in.Platform.empty()) return core::fail("dossier: submission.platform fehlt");
  if (in.TimestampToken.empty()) return core::fail("dossier: timestamp token fehlt");
  if (in.MetadataHash.empty()) return core::fail("dossier: metadata hash fehlt");
  auto stamped = evidence::TimestampTime(in.TimestampToken);
  if (!stamped) return core::wrapped("dossier: timestamp token: ", std::move(stamped.error()));
  auto token = evidence::parseToken(in.TimestampToken);
  if (!token) return core::wrapped("dossier: timestamp token: ", std::move(token.error()));
  DossierContent c;
  c.Title = "Nachweis-Dossier";
  c.Platform = in.Platform;
  c.PostType = in.PostType;
  c.Caption = in.Caption;
  c.SubmittedAt = in.SubmittedAt;
  c.GeneratedAt = in.GeneratedAt;
  c.Facts = in.Facts;
  for (const rules::Finding& f : in.Findings) {
    c.Findings.push_back({.RuleID = f.RuleID,
                          .Version = f.RuleVersion,
                          .Severity = std::string(core::toText(f.Severity)),
                          .Title = f.Title,
                          .Fix = f.Fix,
                          .Sources = f.Sources});
  }
  c.Participants = in.Participants;
  c.TokenCheckedAgainstAnchors = in.TokenCheckedAgainstAnchors;
  c.Record = in.Record;
  c.Insights = in.Insights;
  c.AssetSHA256Hex = core::hexLower(in.AssetSHA256);
  c.MetadataSHA256Hex = core::hexLower(in.MetadataHash);
  c.TimestampedAt = *stamped;
  c.Disclaimer =
      "Dieses Dossier dokumentiert die durchgeführte Prüfung. Es ist keine Rechtsberatung und "
      "ersetzt keine anwaltliche Prüfung im Einzelfall.";
  if (in.Facts.Consideration == rules::Consideration::Unklar) {
    c.NotAssessed =
        "Keine rechtliche Bewertung: Bei der Prüfung wurde als Gegenleistung „unklar“ angegeben. "
        "Ob ein Beitrag als Werbung gekennzeichnet werden muss, hängt davon ab, ob der "
        "Creator eine Gegenleistung erhalten hat (Geld, Produkte, Einladungen oder eigenes "
        "Geschäftsinteresse); das lässt sich aus der Caption nicht erkennen. Die Prüfung hat "
        "deshalb keine Regeln angewandt, und dass unten keine Findings stehen, heißt nicht, "
        "dass kein Kennzeichnungsrisiko besteht.";
  }
  c.MetadataJSON = in.MetadataJSON;
  c.TimestampToken = in.TimestampToken;
  c.SubmissionID = in.SubmissionID;
  c.Timestamp = timestampDetails(*token);
  c.Image = stillImage(in);
  c.Sealed = in.Sealed;
  c.SealSubject = in.SealSubject;
  c.Publication = in.Publication;
  return c;
}

core::Status Generate(std::ostream& out, const DossierInput& input) {
  auto content = BuildContent(input);
  if (!content) return std::unexpected(std::move(content.error()));
  return Render(out, *content);
}

}  // namespace postwach::dossier
