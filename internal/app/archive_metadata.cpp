/*
 * Turns an archive record into the JSON text whose hash gets time-stamped. One writer is passed
 * through the encoder and its helpers, which append in call order, so the sequence of calls is the
 * sequence of bytes. Renaming a key, moving a line or changing the time format therefore changes
 * the hash of an otherwise equal record. Such a change calls for a new record version.
 */
#include "app/archive_metadata.h"

#include <cstdio>

#include "core/json.h"
#include "core/timefmt.h"
#include "rules/facts.h"

namespace postwach::app {

std::string rfc3339(core::Timestamp t) {
  // Rounds down, not toward zero, so the remainder is never negative: 1.5 s before the epoch
  // becomes second -2 plus .500000.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  char fraction[16];
  // Six digits with leading zeros, so 1234 µs gives ".001234Z"; the count is taken as
  // microseconds.
  std::snprintf(fraction, sizeof fraction, ".%06lldZ",
                static_cast<long long>((t - seconds).count()));
  return core::formatTime(seconds, "%Y-%m-%dT%H:%M:%S", true) + fraction;
}

int recordVersion(const ArchiveMetadata& m) {
  // Tests the same optional that decides whether the encoder writes "Publication", so the number
  // and the content cannot disagree.
  return m.Publication ? kRecordVersionWithPublication : kRecordVersion;
}

namespace {

// Writes only the value; the caller must have written the key just before. A missing time becomes
// null, so the key stays in the record.
void optionalTime(core::JsonWriter& w, const std::optional<core::Timestamp>& t) {
  if (t) {
    w.text(rfc3339(*t));
  } else {
    w.null();
  }
}

void writePublication(core::JsonWriter& w, const ArchivedPublication& p) {
  w.beginObject();
  w.key("PlatformPostID").text(p.PlatformPostID);
  w.key("Permalink").text(p.Permalink);
  w.key("PublishedAt");
  optionalTime(w, p.PublishedAt);
  w.key("AccountName").text(p.AccountName);
  w.key("PlatformAccountID").text(p.PlatformAccountID);
  w.key("ConfirmedBy").text(p.ConfirmedByUserID);
  w.key("ConfirmedAt").text(rfc3339(p.ConfirmedAt));
  w.key("Captures").beginArray();
  // Captures are written in the order of the vector, without sorting; the caller has to supply
  // them oldest first.
  for (const ArchivedCapture& c : p.Captures) {
    w.beginObject();
    w.key("Reason").text(c.Reason);
    w.key("FetchedAt").text(rfc3339(c.FetchedAt));
    w.key("RequestURL").text(c.RequestURL);
    w.key("AnswerSHA256").text(c.AnswerSHA256Hex);
    w.key("TimestampedAt").text(rfc3339(c.TimestampedAt));
    w.key("Caption").text(c.Caption);
    w.key("CaptionEqualsChecked").boolean(c.CaptionEqualsChecked);
    w.key("LabelPresent").boolean(c.LabelPresent);
    w.key("LabelWording").text(c.LabelWording);
    w.key("LabelBeforeCut").boolean(c.LabelBeforeCut);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

}  // namespace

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
  // Adds its members to the "Facts" object that is still open, after the two keys written by hand.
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
  w.key("RecordVersion").integer(recordVersion(m));
  w.key("Account").beginObject();
  w.key("ID").text(m.AccountID);
  w.key("Name").text(m.AccountName);
  w.endObject();
  w.key("ArchivedBy").beginObject();
  w.key("UserID").text(m.ArchivedByUserID);
  w.key("Email").text(m.ArchivedByEmail);
  w.endObject();
  w.key("CheckedAt").text(rfc3339(m.CheckedAt));
  w.key("Participants").beginArray();
  for (const ArchivedParticipant& p : m.Participants) {
    w.beginObject();
    w.key("Role").text(core::toText(p.Role));
    w.key("Name").text(p.Name);
    w.key("Vorgegeben").boolean(p.Vorgegeben);
    w.key("Freigegeben").boolean(p.Freigegeben);
    w.key("FreigegebenAt");
    if (p.FreigegebenAt) {
      w.text(rfc3339(*p.FreigegebenAt));
    } else {
      w.null();
    }
    w.endObject();
  }
  w.endArray();
  w.key("RulesSHA256").text(m.RulesSHA256Hex);
  w.key("SoftwareVersion").text(m.SoftwareVersion);
  // Without a publication the key is left out entirely, not written as null, so a version 3 record
  // ends with "SoftwareVersion".
  if (m.Publication) {
    w.key("Publication");
    writePublication(w, *m.Publication);
  }
  w.endObject();
  return w.take();
}

}  // namespace postwach::app
