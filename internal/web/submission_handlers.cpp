// The submission pages (list, detail, insights upload) and the
// responsibility matrix of one submission.
#include <cctype>
#include <charconv>
#include <chrono>
#include <kainjow/mustache.hpp>
#include <utility>
#include <vector>

#include "core/utf8.h"

#include "app/picture.h"
#include "app/publication.h"
#include "app/submissions.h"
#include "web/failure.h"
#include "web/insights_reminder.h"
#include "web/routes.h"
#include "web/views.h"

namespace postwach::web {
namespace {

using kainjow::mustache::data;

struct submissionListItem {
  std::string ID;
  std::string Platform;
  std::string PostType;
  std::string Caption;  // the start of it, on one line
  std::string StatusKey;
  std::string Status;
  std::string CreatedAt;
  std::int64_t FindingCount = 0;
  std::string HighestSeverity;
  bool Unassessed = false;
  bool LabelRemoved = false;
};

// The list's filter values in the address, and the page they ask for.
constexpr std::pair<std::string_view, core::SubmissionStatus> kStatusFilters[] = {
    {"geprueft", core::SubmissionStatus::Checked},
    {"archiviert", core::SubmissionStatus::Published}};
constexpr std::string_view kUnassessedFilter = "nicht-bewertet";
// The platforms the list's filter offers.
constexpr core::Platform kPlatformFilters[] = {core::Platform::Instagram, core::Platform::TikTok};
constexpr std::size_t kListPageSize = 50;
constexpr std::size_t kMaxSearchBytes = 200;
constexpr std::size_t kCaptionExcerptBytes = 140;

// The caption's start on one line: line breaks and tabs become spaces.
std::string captionExcerpt(std::string_view caption) {
  std::string line = core::excerpt(caption, kCaptionExcerptBytes);
  for (char& c : line) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return line;
}

// What the address asks the list for; values it does not know are left out.
struct ListQuery {
  std::string status, platform, search, after;
  store::SubmissionFilter filter;
};

ListQuery readListQuery(const Form& form) {
  ListQuery q;
  q.filter.Limit = static_cast<int>(kListPageSize);
  for (const auto& [key, status] : kStatusFilters) {
    if (form.value("status") == key) {
      q.status = key;
      q.filter.Status = status;
    }
  }
  if (form.value("status") == kUnassessedFilter) {
    q.status = kUnassessedFilter;
    q.filter.Unassessed = true;
  }
  for (core::Platform platform : kPlatformFilters) {
    if (form.value("plattform") == core::toText(platform)) {
      q.platform = std::string(core::toText(platform));
      q.filter.Platform = platform;
    }
  }
  q.search = std::string(trim(form.value("q")));
  if (q.search.size() > kMaxSearchBytes || !core::storableText(q.search)) q.search.clear();
  q.filter.Search = q.search;
  if (auto cursor = parsePageCursor(form.value("nach"))) {
    q.after = std::string(form.value("nach"));
    q.filter.AfterCreatedAt = cursor->createdAt;
    q.filter.AfterID = std::string_view(q.after).substr(q.after.size() - cursor->id.size());
  }
  return q;
}

// The list's address with the filters of q and, when set, a page cursor.
std::string listAddress(const ListQuery& q, std::string_view after) {
  std::vector<std::pair<std::string, std::string>> params;
  if (!q.status.empty()) params.emplace_back("status", q.status);
  if (!q.platform.empty()) params.emplace_back("plattform", q.platform);
  if (!q.search.empty()) params.emplace_back("q", q.search);
  if (!after.empty()) params.emplace_back("nach", std::string(after));
  std::string address = "/beitraege";
  for (std::size_t i = 0; i < params.size(); ++i) {
    address += (i == 0 ? "?" : "&") + params[i].first + "=" + queryEscape(params[i].second);
  }
  return address;
}

struct participantView {
  std::string ID;
  std::string Role;
  std::string Name;
  bool Vorgegeben = false;
  bool Freigegeben = false;
  std::string ApprovedAt;  // empty without approval
};

// One capture of the published post, as the post page lists it.
struct captureView {
  std::string Reason;
  std::string FetchedAt;
  std::string TimestampedAt;
  std::string AnswerSHA256;
  std::string Caption;
  bool Deleted = false;
  bool LabelVisible = false;
};

data toData(const captureView& view) {
  data d;
  d.set("Reason", view.Reason);
  d.set("FetchedAt", view.FetchedAt);
  d.set("TimestampedAt", view.TimestampedAt);
  d.set("AnswerSHA256", view.AnswerSHA256);
  d.set("Caption", view.Caption);
  d.set("Deleted", view.Deleted);
  d.set("LabelVisible", view.LabelVisible);
  return d;
}

// What "beitrag" shows of the published post.
void setPublication(data& page, const app::SubmissionDetail& detail) {
  page.set("HasPublication", detail.publication.has_value() && !detail.captures.empty());
  if (!detail.publication || detail.captures.empty()) return;
  const store::PublicationLink& link = *detail.publication;
  const store::PublicationCapture& first = detail.captures.front();
  std::vector<captureView> captures;
  for (const store::PublicationCapture& c : detail.captures) {
    captures.push_back({.Reason = std::string(app::captureReasonText(c.Reason)),
                        .FetchedAt = localSecond(c.FetchedAt),
                        .TimestampedAt = localSecond(c.TimestampedAt),
                        .AnswerSHA256 = c.AnswerSHA256,
                        .Caption = c.Caption,
                        .Deleted = c.Reason == store::kCaptureDeleted,
                        .LabelVisible = app::labelVisible(c)});
  }
  page.set("Permalink", first.Permalink);
  // Only a web address becomes a link; the platform's text is not trusted.
  page.set("PermalinkIsWeb", first.Permalink.starts_with("https://"));
  page.set("PlatformPostID", link.PlatformPostID);
  page.set("PublishedAt", link.PublishedAt ? localSecond(*link.PublishedAt) : "nicht angegeben");
  page.set("PublishedAccount", first.AccountName);
  page.set("LabelRemoved", link.LabelRemovedAt.has_value());
  page.set("LabelRemovedAt", link.LabelRemovedAt ? localSecond(*link.LabelRemovedAt) : "");
  page.set("PostDeleted", link.DeletedAt.has_value());
  page.set("PostDeletedAt", link.DeletedAt ? localSecond(*link.DeletedAt) : "");
  // A deleted post is not looked at again, nor one past its watch.
  page.set("Watched", !link.DeletedAt && link.WatchUntil > std::chrono::system_clock::now());
  page.set("WatchUntil", localMinute(link.WatchUntil));
  // The watch archives anew after each capture it stores; where that
  // failed, the page offers it.
  page.set("HasNewCaptures",
           detail.package && detail.captures.back().CreatedAt > detail.package->CreatedAt);
  page.set("Captures", listOf(captures));
}

struct recheckView {
  std::string ID;
};

data toData(const recheckView& view) {
  data d;
  d.set("ID", view.ID);
  return d;
}

struct insightsAssetView {
  std::string CreatedAt;
  std::string SHA256;
  std::string TimestampedAt;  // empty for proofs stored without a token
};

submissionListItem toListItem(const store::SubmissionSummary& s) {
  return {.ID = s.ID,
          .Platform = std::string(core::toText(s.Platform)),
          .PostType = s.PostType,
          .Caption = captionExcerpt(s.Caption),
          .StatusKey = std::string(core::toText(s.Status)),
          .Status = std::string(statusLabel(s.Status, s.Unassessed)),
          .CreatedAt = localMinute(s.CreatedAt),
          .FindingCount = s.FindingCount,
          .HighestSeverity = s.HighestSeverity ? std::string(core::toText(*s.HighestSeverity))
                                               : "",
          .Unassessed = s.Unassessed,
          .LabelRemoved = s.LabelRemoved};
}

std::vector<participantView> toParticipantViews(
    const std::vector<store::Participant>& participants) {
  std::vector<participantView> views;
  views.reserve(participants.size());
  for (const store::Participant& p : participants) {
    views.push_back({.ID = p.ID,
                     .Role = std::string(core::toText(p.Role)),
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
  d.set("Caption", item.Caption);
  d.set("HasCaption", !item.Caption.empty());
  d.set("StatusKey", item.StatusKey);
  d.set("Status", item.Status);
  d.set("CreatedAt", item.CreatedAt);
  d.set("FindingCount", std::to_string(item.FindingCount));
  d.set("Unassessed", item.Unassessed);
  d.set("HasHighestSeverity", !item.Unassessed && !item.HighestSeverity.empty());
  d.set("NoFindings", !item.Unassessed && item.HighestSeverity.empty());
  d.set("HighestSeverity", item.HighestSeverity);
  d.set("LabelRemoved", item.LabelRemoved);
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
  d.set("HasTimestamp", !view.TimestampedAt.empty());
  d.set("TimestampedAt", view.TimestampedAt);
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

SubmissionRoutes::SubmissionRoutes(std::shared_ptr<Store> store, std::string assetDir,
                                   std::shared_ptr<const Timestamper> timestamper,
                                   std::chrono::milliseconds tsaTimeout,
                                   std::shared_ptr<metrics::Metrics> metrics, const Pages& pages)
    : store_(std::move(store)),
      assetDir_(std::move(assetDir)),
      timestamper_(std::move(timestamper)),
      tsaTimeout_(tsaTimeout),
      metrics_(std::move(metrics)),
      pages_(pages) {}

void SubmissionRoutes::registerRoutes(Routes& routes, const Guards& guards,
                                      const Quota& insightsQuota) const {
  routes.add("GET /beitraege", guards.requirePage(bind(this, &SubmissionRoutes::list)));
  routes.add("GET /beitraege/{id}", guards.requirePage(bind(this, &SubmissionRoutes::detail)));
  routes.add("GET /beitraege/{id}/kennzeichnung-im-bild",
             guards.requirePage(bind(this, &SubmissionRoutes::pictureLabel)), kNoBody,
             RouteWork::Slow);  // decodes and crops the stored picture
  // The upload waits on the time-stamping authority.
  routes.add("POST /beitraege/{id}/insights",
             guards.requireAPI(insightsQuota.guard(bind(this, &SubmissionRoutes::addInsights))),
             kUploadBodyLimit, RouteWork::Outside);
  routes.add("POST /beitraege/{id}/beteiligte",
             guards.requireAPI(bind(this, &SubmissionRoutes::addParticipant)));
  routes.add("POST /beitraege/{id}/beteiligte/{pid}/aktualisieren",
             guards.requireAPI(bind(this, &SubmissionRoutes::updateParticipant)));
  routes.add("POST /beitraege/{id}/beteiligte/{pid}/loeschen",
             guards.requireAPI(bind(this, &SubmissionRoutes::deleteParticipant)));
}

void SubmissionRoutes::renderParticipants(Response& res, const app::Matrix& matrix) const {
  data view;
  setParticipants(view, matrix.submissionID, matrix.participants);
  pages_.render(res, "beteiligte-liste", view, "Liste konnte nicht gerendert werden");
}

void SubmissionRoutes::list(Request& req, Response& res) const {
  const store::User& user = currentUser(req);
  auto form = parseForm(req);
  if (!form) return writeError(res, 400, "ungültige Adresse");
  const ListQuery q = readListQuery(*form);
  auto found = app::listSubmissions(req.context, *store_, user, q.filter);
  if (!found) return writeFailure(res, found.error());
  std::vector<submissionListItem> items;
  items.reserve(found->Items.size());
  for (const store::SubmissionSummary& s : found->Items) items.push_back(toListItem(s));
  const bool filtered = !q.status.empty() || !q.platform.empty() || !q.search.empty();
  data page;
  page.set("Title", "Beiträge");
  page.set("Nav", navFor(user));
  page.set("HasSubmissions", !items.empty());
  page.set("Submissions", listOf(items));
  page.set("Search", q.search);
  for (const auto& [key, status] : kStatusFilters) page.set("Status_" + std::string(key), q.status == key);
  page.set("Status_unassessed", q.status == kUnassessedFilter);
  for (core::Platform platform : kPlatformFilters) {
    const std::string key(core::toText(platform));
    page.set("Platform_" + key, q.platform == key);
  }
  page.set("Filtered", filtered);
  page.set("Total", std::to_string(found->Total));
  page.set("TotalWord", found->Total == 1 ? "Beitrag" : "Beiträge");
  page.set("LaterPage", !q.after.empty());
  page.set("FirstPageURL", listAddress(q, ""));
  page.set("More", found->More);
  if (found->More) {
    const store::SubmissionSummary& last = found->Items.back();
    page.set("NextPageURL",
             listAddress(q, std::to_string(last.CreatedAt.time_since_epoch().count()) + "_" + last.ID));
  }
  pages_.render(res, "beitraege", page);
}

void SubmissionRoutes::detail(Request& req, Response& res) const {
  auto detail = app::submissionDetail(req.context, *store_, currentUser(req), req.pathValue("id"));
  if (!detail) return writeFailure(res, detail.error());
  const store::Submission& submission = detail->submission;
  std::vector<insightsAssetView> insights;
  for (const store::Asset& asset : detail->insights) {
    insights.push_back({.CreatedAt = localMinute(asset.CreatedAt),
                        .SHA256 = asset.SHA256,
                        .TimestampedAt = asset.TimestampedAt ? localSecond(*asset.TimestampedAt) : ""});
  }
  insightsReminder reminder;
  if (detail->package) {
    reminder = computeInsightsReminder(submission.PostType, detail->package->CreatedAt,
                                       std::chrono::system_clock::now(), !insights.empty());
  }

  data page;
  page.set("Title", "Beitrag");
  page.set("Nav", navFor(currentUser(req)));
  page.set("Platform", std::string(core::toText(submission.Platform)));
  page.set("PostType", submission.PostType);
  page.set("Caption", submission.Caption);
  page.set("StatusKey", std::string(core::toText(submission.Status)));
  page.set("Status", std::string(statusLabel(submission.Status, detail->unassessed)));
  page.set("CreatedAt", localMinute(submission.CreatedAt));
  page.set("CanArchive", submission.Status == core::SubmissionStatus::Checked);
  page.set("IsPublished", submission.Status == core::SubmissionStatus::Published);
  page.set("DossierURL", "/dossier/" + submission.ID);
  // Packages archived before the file's hash was kept have none to show.
  page.set("HasArchivedAt", detail->package.has_value());
  page.set("ArchivedAt", detail->package ? localSecond(detail->package->CreatedAt) : "");
  const std::string dossierSHA256 = detail->package ? detail->package->DossierSHA256 : "";
  page.set("HasDossierSHA256", !dossierSHA256.empty());
  page.set("DossierSHA256", dossierSHA256);
  page.set("Unassessed", detail->unassessed);
  page.set("Assessed", !detail->unassessed);
  page.set("SubmissionID", submission.ID);
  page.set("HasOrigin", !detail->rechecks.Origin.empty());
  page.set("Origin", detail->rechecks.Origin);
  std::vector<recheckView> rechecks;
  for (const std::string& id : detail->rechecks.Rechecks) rechecks.push_back({.ID = id});
  page.set("HasRechecks", !rechecks.empty());
  page.set("Rechecks", listOf(rechecks));
  page.set("HasFindings", !detail->findings.empty());
  page.set("Findings", findingList(detail->findings));
  setPictureView(page, submission.ID, detail->facts, "");
  setParticipants(page, submission.ID, detail->participants);
  page.set("InsightsReminder", toData(reminder));
  setPublication(page, *detail);
  page.set("HasInsightsAssets", !insights.empty());
  page.set("InsightsAssets", listOf(insights));
  pages_.render(res, "beitrag", page);
}

void SubmissionRoutes::pictureLabel(Request& req, Response& res) const {
  auto png = app::pictureLabelCrop(req.context, *store_, currentUser(req), req.pathValue("id"));
  if (!png) return writeFailure(res, png.error());
  res.headers.set("Content-Type", "image/png");
  res.body = std::move(*png);
}

void SubmissionRoutes::addInsights(Request& req, Response& res) const {
  const store::User& user = currentUser(req);
  std::string_view id = req.pathValue("id");
  // A missing or foreign submission is answered before the form's errors.
  auto submission = app::ownSubmission(req.context, *store_, user, id);
  if (!submission) return writeFailure(res, submission.error());
  // The transport has already refused to read a body over the route's
  // limit of 9 MiB; parsing then fails like any unreadable body.
  auto form = parseMultipartForm(req);
  if (!form) return writeError(res, 400, "ungültiges Formular (evtl. zu groß)");
  auto image = uploadedImage(*form, "insights_standbild");
  if (!image) return writeError(res, 400, image.error().message());
  if (!*image) return writeError(res, 400, "kein Standbild hochgeladen");
  const app::Authority authority{*timestamper_, tsaTimeout_, *metrics_};
  if (auto stored = app::addInsights(req.context, *store_, assetDir_, authority, *submission, **image);
      !stored) {
    return writeFailure(res, stored.error(), kTimestampStatuses);
  }
  // A form sent by htmx reloads the post page; a plain form is redirected.
  redirectAfterForm(req, res, "/beitraege/" + submission->ID);
}

void SubmissionRoutes::addParticipant(Request& req, Response& res) const {
  auto form = parseForm(req);
  if (!form) return writeError(res, 400, "ungültiges Formular");
  std::string_view role = form->value("role");
  std::string_view name = form->value("name");
  std::string_view submissionID = req.pathValue("id");
  auto matrix =
      app::addParticipant(req.context, *store_, currentUser(req), submissionID, role, name);
  if (!matrix) return writeFailure(res, matrix.error());
  renderParticipants(res, *matrix);
}

void SubmissionRoutes::updateParticipant(Request& req, Response& res) const {
  auto form = parseForm(req);
  if (!form) return writeError(res, 400, "ungültiges Formular");
  // An unticked checkbox is not sent at all; only "on" means ticked.
  bool vorgegeben = form->value("vorgegeben") == "on";
  bool freigegeben = form->value("freigegeben") == "on";
  std::string_view submissionID = req.pathValue("id");
  auto matrix = app::setApproval(req.context, *store_, currentUser(req), submissionID,
                                 req.pathValue("pid"), vorgegeben, freigegeben);
  if (!matrix) return writeFailure(res, matrix.error());
  renderParticipants(res, *matrix);
}

void SubmissionRoutes::deleteParticipant(Request& req, Response& res) const {
  std::string_view submissionID = req.pathValue("id");
  auto matrix = app::removeParticipant(req.context, *store_, currentUser(req), submissionID,
                                       req.pathValue("pid"));
  if (!matrix) return writeFailure(res, matrix.error());
  renderParticipants(res, *matrix);
}

}  // namespace postwach::web
