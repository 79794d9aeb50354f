#include "app/archive_metadata.h"

#include "core/json.h"
#include "rules/facts.h"

namespace postwach::app {

std::string encodeArchiveMetadata(const ArchiveMetadata& m) {
  core::JsonWriter w;
  w.beginObject();
  w.key("SubmissionID").text(m.SubmissionID);
  w.key("Platform").text(core::toText(m.Platform));
  w.key("PostType").text(m.PostType);
  w.key("Caption").text(m.Caption);
  w.key("Facts").beginObject();
  w.key("platform").text(core::toText(m.Facts.Platform));
  w.key("jurisdiction").text(m.Facts.Jurisdiction);
  rules::writeFacts(w, m.Facts, rules::FactKeys::English);
  w.endObject();
  w.key("Findings").beginArray();
  for (const rules::Finding& f : m.Findings) {
    w.beginObject();
    w.key("RuleID").text(f.RuleID);
    w.key("RuleVersion").integer(f.RuleVersion);
    w.key("Severity").text(core::toText(f.Severity));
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
