#pragma once
// Pieces of template data that several pages and fragments share.
#include <string>
#include <vector>

#include "core/time.h"
#include "rules/rule.h"
#include "store/records.h"
#include "web/templates.h"

namespace postwach::web {

// The "nav" template's data: IsAdmin exactly for the role "admin".
TemplateData navFor(const store::User& user);

// One findingView per finding, in order: RuleID, Version, Severity, Title,
// Fix, HasSources and Sources joined by "; ".
TemplateData findingList(const std::vector<rules::Finding>& findings);

// A stored finding as the rule set's finding.
rules::Finding toRuleFinding(const store::Finding& finding);

// day.month.year hour:minute in the server's local time zone.
std::string localMinute(core::Timestamp t);

}  // namespace postwach::web
