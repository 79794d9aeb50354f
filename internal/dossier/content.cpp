#include "core/hex.h"
#include "dossier/dossier.h"
#include "evidence/evidence.h"

namespace postwach::dossier {

core::Result<DossierContent> BuildContent(const DossierInput& in) {
  if (in.Platform.empty()) return core::fail("dossier: submission.platform fehlt");
  if (in.TimestampToken.empty()) return core::fail("dossier: timestamp token fehlt");
  if (in.MetadataHash.empty()) return core::fail("dossier: metadata hash fehlt");
  auto stamped = evidence::TimestampTime(in.TimestampToken);
  if (!stamped) return core::wrapped("dossier: timestamp token: ", std::move(stamped.error()));
  DossierContent c;
  c.Title = "Nachweis-Dossier";
  c.Platform = in.Platform;
  c.PostType = in.PostType;
  c.Caption = in.Caption;
  c.SubmittedAt = in.SubmittedAt;
  c.GeneratedAt = in.GeneratedAt;
  c.DisclosurePresent = in.Facts.DisclosurePresent;
  c.DisclosureWording = in.Facts.DisclosureWording;
  c.DisclosureBeforeCut = in.Facts.DisclosureBeforeCut;
  for (const rules::Finding& f : in.Findings) {
    c.Findings.push_back({.RuleID = f.RuleID,
                          .Version = f.RuleVersion,
                          .Severity = f.Severity,
                          .Title = f.Title,
                          .Fix = f.Fix,
                          .Sources = f.Sources});
  }
  c.Participants = in.Participants;
  c.AssetSHA256Hex = core::hexLower(in.AssetSHA256);
  c.MetadataSHA256Hex = core::hexLower(in.MetadataHash);
  c.TimestampedAt = *stamped;
  c.Disclaimer =
      "Dieses Dossier dokumentiert die durchgeführte Prüfung. Es ist keine Rechtsberatung und "
      "ersetzt keine anwaltliche Prüfung im Einzelfall.";
  c.MetadataJSON = in.MetadataJSON;
  c.TimestampToken = in.TimestampToken;
  return c;
}

core::Status Generate(std::ostream& out, const DossierInput& input) {
  auto content = BuildContent(input);
  if (!content) return std::unexpected(std::move(content.error()));
  return Render(out, *content);
}

}  // namespace postwach::dossier
