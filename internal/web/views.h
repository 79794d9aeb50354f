#pragma once
// Pieces of template data that several pages and fragments share.
#include <kainjow/mustache.hpp>

#include <string>
#include <vector>

#include "core/time.h"
#include "rules/rule.h"
#include "store/records.h"
#include "web/templates.h"

namespace postwach::web {

// The "nav" template's data: IsAdmin exactly for the role Admin.
TemplateData navFor(const store::User& user);

// One findingView per finding, in order: RuleID, Version, Severity, Title,
// Fix, HasSources and Sources joined by "; ".
TemplateData findingList(const std::vector<rules::Finding>& findings);

// What was read in a check's still image, for the "bild-kennzeichnung"
// template: the recognised label with a crop of the picture around it, that
// no label was recognised, or problem (why the text could not be read).
void setPictureView(TemplateData& view, std::string_view submissionID, const rules::Facts& facts,
                    std::string_view problem);

// A submission's status as the pages name it: "Nicht bewertet" for a check
// that made no assessment, else "Entwurf", "Geprüft" or "Archiviert".
std::string_view statusLabel(core::SubmissionStatus status, bool unassessed);

// day.month.year hour:minute and the zone's abbreviation ("CET"), in the
// service's time zone (TIME_ZONE): every time a page shows.
std::string localMinute(core::Timestamp t);
// The same to the second.
std::string localSecond(core::Timestamp t);

// A template list of views, each turned into data by its own toData.
template <class View>
TemplateData listOf(const std::vector<View>& views) {
  TemplateData list{TemplateData::type::list};
  for (const View& view : views) list.push_back(toData(view));
  return list;
}

}  // namespace postwach::web
