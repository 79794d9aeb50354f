#include "app/archive_metadata.h"

#include "core/json.h"

namespace postwach::app {

std::string encodeArchiveMetadata(const ArchiveMetadata& m) {
  core::JsonWriter w;
  w.beginObject();
  w.key("SubmissionID").text(m.SubmissionID);
  w.key("Platform").text(m.Platform);
  w.key("PostType").text(m.PostType);
  w.key("Caption").text(m.Caption);
  w.key("Facts").beginObject();
  w.key("platform").text(m.Facts.Platform);
  w.key("jurisdiction").text(m.Facts.Jurisdiction);
  w.key("consideration").text(m.Facts.Consideration);
  w.key("disclosure_present").boolean(m.Facts.DisclosurePresent);
  w.key("disclosure_wording").text(m.Facts.DisclosureWording);
  w.key("disclosure_before_cut").boolean(m.Facts.DisclosureBeforeCut);
  w.key("disclosure_negated").boolean(m.Facts.DisclosureNegated);
  w.key("disclosure_english_only").boolean(m.Facts.DisclosureEnglishOnly);
  w.key("disclosure_in_hashtags").boolean(m.Facts.DisclosureInHashtags);
  w.key("consideration_hint").boolean(m.Facts.ConsiderationHint);
  w.endObject();
  w.key("Findings").beginArray();
  for (const rules::Finding& f : m.Findings) {
    w.beginObject();
    w.key("RuleID").text(f.RuleID);
    w.key("RuleVersion").integer(f.RuleVersion);
    w.key("Severity").text(f.Severity);
    w.key("Title").text(f.Title);
    w.key("Fix").text(f.Fix);
    w.key("Sources").textList(f.Sources);
    w.endObject();
  }
  w.endArray();
  w.key("AssetSHA256Hex").text(m.AssetSHA256Hex);
  w.endObject();
  return w.take();
}

}  // namespace postwach::app
