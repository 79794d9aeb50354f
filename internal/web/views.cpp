/*
 * Builds the Mustache data and the German wording that several pages share. The functions keep no
 * state and do not call each other: navFor and findingList return new template data,
 * setPictureView adds its keys to a view the caller already has, and the remaining three give text
 * for a status or a time. Keys set here must match the names the templates use.
 */
#include "web/views.h"

#include <kainjow/mustache.hpp>

#include "core/timefmt.h"

namespace postwach::web {

using kainjow::mustache::data;

TemplateData navFor(const store::User& user) {
  data nav;
  nav.set("IsAdmin", user.Role == core::Role::Admin);
  return nav;
}

TemplateData findingList(const std::vector<rules::Finding>& findings) {
  // The list type is given explicitly, so that no findings still make an empty list to iterate;
  // default-constructed data would be an object.
  data list{data::type::list};
  for (const rules::Finding& f : findings) {
    data item;
    item.set("RuleID", f.RuleID);
    item.set("Version", std::to_string(f.RuleVersion));
    item.set("Severity", std::string(core::toText(f.Severity)));
    item.set("Title", f.Title);
    item.set("Fix", f.Fix);
    std::string sources;
    for (const std::string& source : f.Sources) {
      if (!sources.empty()) sources += "; ";
      sources += source;
    }
    item.set("HasSources", !f.Sources.empty());
    item.set("Sources", sources);
    list.push_back(item);
  }
  return list;
}

void setPictureView(TemplateData& view, std::string_view submissionID, const rules::Facts& facts,
                    std::string_view problem) {
  view.set("HasPictureProblem", !problem.empty());
  view.set("PictureProblem", std::string(problem));
  view.set("HasPictureLabel", facts.PictureDisclosurePresent);
  // Needs PictureRead as well: when the picture's text was not read, neither HasPictureLabel nor
  // PictureNoLabel claims a result, unless a label is marked present.
  view.set("PictureNoLabel", facts.PictureRead && !facts.PictureDisclosurePresent);
  view.set("PictureLabelWording", facts.PictureDisclosureWording);
  view.set("PictureLabelConfidence", std::to_string(facts.PictureDisclosureConfidence));
  view.set("PictureCropURL", "/beitraege/" + std::string(submissionID) + "/kennzeichnung-im-bild");
}

std::string_view statusLabel(core::SubmissionStatus status, bool unassessed) {
  // Only a draft looks at unassessed. There is no default case, so a value outside the enumeration
  // falls through to "unbekannt".
  switch (status) {
    case core::SubmissionStatus::Draft: return unassessed ? "Nicht bewertet" : "Entwurf";
    case core::SubmissionStatus::Checked: return "Geprüft";
    case core::SubmissionStatus::Published:
    case core::SubmissionStatus::Archived: return "Archiviert";
  }
  return "unbekannt";
}

std::string localMinute(core::Timestamp t) {
  return core::formatTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t),
                          "%d.%m.%Y %H:%M %Z", false);
}

std::string localSecond(core::Timestamp t) {
  return core::formatTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t),
                          "%d.%m.%Y %H:%M:%S %Z", false);
}

}  // namespace postwach::web
