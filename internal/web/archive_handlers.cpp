// The submission pages (list, detail, insights upload) and the
// responsibility matrix of one submission.
#include <chrono>
#include <kainjow/mustache.hpp>

#include "store/store.h"
#include "web/insights_reminder.h"
#include "web/server.h"
#include "web/views.h"

namespace postwach::web {
namespace {

using kainjow::mustache::data;

constexpr std::string_view kPageError = "Seite konnte nicht gerendert werden";

struct submissionListItem {
  std::string ID;
  std::string Platform;
  std::string PostType;
  std::string Status;
  std::string CreatedAt;
  std::int64_t FindingCount = 0;
  std::string HighestSeverity;
};

struct participantView {
  std::string ID;
  std::string Role;
  std::string Name;
  bool Vorgegeben = false;
  bool Freigegeben = false;
  std::string ApprovedAt;  // empty without approval
};

struct insightsAssetView {
  std::string CreatedAt;
  std::string SHA256;
};

submissionListItem toListItem(const store::SubmissionSummary& s) {
  return {.ID = s.ID,
          .Platform = s.Platform,
          .PostType = s.PostType,
          .Status = s.Status,
          .CreatedAt = localMinute(s.CreatedAt),
          .FindingCount = s.FindingCount,
          .HighestSeverity = s.HighestSeverity};
}

std::vector<participantView> toParticipantViews(
    const std::vector<store::Participant>& participants) {
  std::vector<participantView> views;
  views.reserve(participants.size());
  for (const store::Participant& p : participants) {
    views.push_back({.ID = p.ID,
                     .Role = p.Role,
                     .Name = p.Name,
                     .Vorgegeben = p.Vorgegeben,
                     .Freigegeben = p.Freigegeben,
                     .ApprovedAt = p.ApprovedAt ? localMinute(*p.ApprovedAt) : ""});
  }
  return views;
}

data toData(const submissionListItem& item) {
  data d;
  d.set("ID", item.ID);
  d.set("Platform", item.Platform);
  d.set("PostType", item.PostType);
  d.set("Status", item.Status);
  d.set("CreatedAt", item.CreatedAt);
  d.set("FindingCount", std::to_string(item.FindingCount));
  d.set("HasHighestSeverity", !item.HighestSeverity.empty());
  d.set("HighestSeverity", item.HighestSeverity);
  return d;
}

data toData(const participantView& view) {
  data d;
  d.set("ID", view.ID);
  d.set("Role", view.Role);
  d.set("Name", view.Name);
  d.set("Vorgegeben", view.Vorgegeben);
  d.set("Freigegeben", view.Freigegeben);
  d.set("HasApprovedAt", !view.ApprovedAt.empty());
  d.set("ApprovedAt", view.ApprovedAt);
  return d;
}

data toData(const insightsAssetView& view) {
  data d;
  d.set("CreatedAt", view.CreatedAt);
  d.set("SHA256", view.SHA256);
  return d;
}

data toData(const insightsReminder& reminder) {
  data d;
  d.set("Show", reminder.Show);
  d.set("Urgent", reminder.Urgent);
  d.set("Expired", reminder.Expired);
  d.set("Message", reminder.Message);
  return d;
}

// What "beteiligte-liste" reads, on its own page or inside "beitrag".
void setParticipants(data& d, std::string_view submissionID,
                     const std::vector<store::Participant>& participants) {
  d.set("SubmissionID", std::string(submissionID));
  d.set("HasParticipants", !participants.empty());
  d.set("Participants", listOf(toParticipantViews(participants)));
}

}  // namespace

core::Result<store::Submission> Server::loadOwnSubmission(const Request& req,
                                                          std::string_view id) const {
  auto submission = store_->GetSubmission(req.context, id);
  if (!submission) return submission;
  if (submission->AccountID != currentUser(req).AccountID) return core::fail(store::ErrNotFound);
  return submission;
}

core::Result<store::Participant> Server::participantBelongsToOwnSubmission(
    const Request& req, std::string_view submissionID, std::string_view participantID) const {
  auto participant = store_->GetParticipant(req.context, participantID);
  if (!participant) return participant;
  if (participant->SubmissionID != submissionID) return core::fail(store::ErrNotFound);
  if (auto own = loadOwnSubmission(req, submissionID); !own) {
    return std::unexpected(std::move(own.error()));
  }
  return participant;
}

void Server::renderParticipantList(Response& res, const Request& req,
                                   std::string_view submissionID) const {
  auto participants = store_->ListParticipants(req.context, submissionID);
  if (!participants) {
    return writeError(res, 500,
                      "Beteiligte konnten nicht geladen werden: " + participants.error().message());
  }
  data view;
  setParticipants(view, submissionID, *participants);
  render(res, "beteiligte-liste", view, "Liste konnte nicht gerendert werden");
}

void Server::handleSubmissionList(Request& req, Response& res) const {
  const store::User& user = currentUser(req);
  auto summaries = store_->ListSubmissionsForAccount(req.context, user.AccountID);
  if (!summaries) {
    return writeError(res, 500,
                      "Beiträge konnten nicht geladen werden: " + summaries.error().message());
  }
  std::vector<submissionListItem> items;
  items.reserve(summaries->size());
  for (const store::SubmissionSummary& s : *summaries) items.push_back(toListItem(s));
  data page;
  page.set("Title", "Beiträge");
  page.set("Nav", navFor(user));
  page.set("HasSubmissions", !items.empty());
  page.set("Submissions", listOf(items));
  render(res, "beitraege", page, kPageError);
}

void Server::handleSubmissionDetail(Request& req, Response& res) const {
  auto submission = loadOwnSubmission(req, req.pathValue("id"));
  if (!submission) return writeError(res, 404, "Beitrag nicht gefunden");
  const std::string& id = submission->ID;

  auto storedFindings = store_->ListCurrentFindings(req.context, id);
  if (!storedFindings) {
    return writeError(res, 500,
                      "Findings konnten nicht geladen werden: " + storedFindings.error().message());
  }
  std::vector<rules::Finding> findings;
  for (const store::Finding& f : *storedFindings) findings.push_back(toRuleFinding(f));
  auto participants = store_->ListParticipants(req.context, id);
  if (!participants) {
    return writeError(res, 500,
                      "Beteiligte konnten nicht geladen werden: " + participants.error().message());
  }
  auto assets = store_->ListAssetsForSubmission(req.context, id);
  if (!assets) {
    return writeError(res, 500, "Assets konnten nicht geladen werden: " + assets.error().message());
  }
  std::vector<insightsAssetView> insights;
  for (const store::Asset& asset : *assets) {
    if (asset.Purpose == "insights") {
      insights.push_back({.CreatedAt = localMinute(asset.CreatedAt), .SHA256 = asset.SHA256});
    }
  }
  insightsReminder reminder;
  if (submission->Status == "published") {
    // Without a package there is no publication time, and so no reminder.
    if (auto package = store_->GetLatestEvidencePackage(req.context, id); package) {
      reminder = computeInsightsReminder(submission->PostType, package->CreatedAt,
                                         std::chrono::system_clock::now(), !insights.empty());
    }
  }

  data page;
  page.set("Title", "Beitrag");
  page.set("Nav", navFor(currentUser(req)));
  page.set("Platform", submission->Platform);
  page.set("PostType", submission->PostType);
  page.set("Caption", submission->Caption);
  page.set("Status", submission->Status);
  page.set("CreatedAt", localMinute(submission->CreatedAt));
  page.set("CanArchive", submission->Status == "checked");
  page.set("IsPublished", submission->Status == "published");
  page.set("DossierURL", "/dossier/" + id);
  page.set("HasFindings", !findings.empty());
  page.set("Findings", findingList(findings));
  setParticipants(page, id, *participants);
  page.set("InsightsReminder", toData(reminder));
  page.set("HasInsightsAssets", !insights.empty());
  page.set("InsightsAssets", listOf(insights));
  render(res, "beitrag", page, kPageError);
}

void Server::handleAddInsightsAsset(Request& req, Response& res) const {
  auto submission = loadOwnSubmission(req, req.pathValue("id"));
  if (!submission) return writeError(res, 404, "Beitrag nicht gefunden");
  // The transport has already refused to read a body over the route's
  // limit of 9 MiB; parsing then fails like any unreadable body.
  auto form = parseMultipartForm(req);
  if (!form) return writeError(res, 400, "ungültiges Formular (evtl. zu groß)");
  auto image = readUploadedAsset(*form, "insights_standbild");
  if (!image) return writeError(res, 400, image.error().message());
  if (!*image) return writeError(res, 400, "kein Standbild hochgeladen");
  if (auto stored = storeAsset(req.context, submission->ID, "insights", **image); !stored) {
    return writeError(res, 500, stored.error().message());
  }
  redirect(res, "/beitraege/" + submission->ID);
}

void Server::handleAddParticipant(Request& req, Response& res) const {
  auto submission = loadOwnSubmission(req, req.pathValue("id"));
  if (!submission) return writeError(res, 404, "Beitrag nicht gefunden");
  auto form = parseForm(req);
  if (!form) return writeError(res, 400, "ungültiges Formular");
  std::string_view role = form->value("role");
  std::string_view name = form->value("name");
  if (role.empty() || name.empty())
    return writeError(res, 400, "Rolle und Name sind Pflichtfelder");
  auto created = store_->CreateParticipant(req.context, submission->ID, role, name, false, false);
  if (!created) {
    return writeError(res, 500,
                      "Beteiligter konnte nicht angelegt werden: " + created.error().message());
  }
  renderParticipantList(res, req, submission->ID);
}

void Server::handleUpdateParticipant(Request& req, Response& res) const {
  std::string_view submissionID = req.pathValue("id");
  auto participant = participantBelongsToOwnSubmission(req, submissionID, req.pathValue("pid"));
  if (!participant) return writeError(res, 404, "Beteiligter nicht gefunden");
  auto form = parseForm(req);
  if (!form) return writeError(res, 400, "ungültiges Formular");
  // An unticked checkbox is not sent at all; only "on" means ticked.
  bool vorgegeben = form->value("vorgegeben") == "on";
  bool freigegeben = form->value("freigegeben") == "on";
  auto updated = store_->UpdateParticipant(req.context, participant->ID, vorgegeben, freigegeben);
  if (!updated) {
    return writeError(res, 500,
                      "Beteiligter konnte nicht aktualisiert werden: " + updated.error().message());
  }
  renderParticipantList(res, req, submissionID);
}

void Server::handleDeleteParticipant(Request& req, Response& res) const {
  std::string_view submissionID = req.pathValue("id");
  auto participant = participantBelongsToOwnSubmission(req, submissionID, req.pathValue("pid"));
  if (!participant) return writeError(res, 404, "Beteiligter nicht gefunden");
  if (auto deleted = store_->DeleteParticipant(req.context, participant->ID); !deleted) {
    return writeError(res, 500,
                      "Beteiligter konnte nicht gelöscht werden: " + deleted.error().message());
  }
  renderParticipantList(res, req, submissionID);
}

}  // namespace postwach::web
