// Proposing the published post that matches a check, and confirming one.
#include <cmath>
#include <kainjow/mustache.hpp>

#include "app/publication.h"
#include "core/utf8.h"
#include "web/failure.h"
#include "web/routes.h"
#include "web/views.h"

namespace postwach::web {
namespace {

using kainjow::mustache::data;

constexpr std::size_t kCaptionExcerptBytes = 300;

struct proposalItem {
  std::string SubmissionID;
  std::string ID;
  std::string Caption;
  std::string PublishedAt;
  bool Story = false;
  std::string Similarity;  // percent; empty for exact matches and others
};

data toData(const proposalItem& item) {
  data d;
  d.set("SubmissionID", item.SubmissionID);
  d.set("ID", item.ID);
  d.set("Caption", item.Caption);
  d.set("PublishedAt", item.PublishedAt);
  d.set("Story", item.Story);
  if (item.Similarity.empty()) {
    d.set("Similarity", false);
  } else {
    d.set("Similarity", item.Similarity);
  }
  return d;
}

proposalItem toItem(std::string_view submissionID, const socialconnect::PublishedPost& post,
                    std::optional<double> similarity) {
  return {.SubmissionID = std::string(submissionID),
          .ID = post.ID,
          .Caption = core::excerpt(post.Caption, kCaptionExcerptBytes),
          .PublishedAt = post.PublishedAt ? localMinute(*post.PublishedAt) : "ohne Zeitangabe",
          .Story = post.Story,
          .Similarity = similarity ? std::to_string(std::lround(*similarity * 100)) : ""};
}

}  // namespace

PublicationRoutes::PublicationRoutes(std::shared_ptr<Store> store,
                                     std::shared_ptr<const socialconnect::PlatformReader> platforms,
                                     const ArchiveRoutes& archive,
                                     std::chrono::milliseconds watchDuration,
                                     std::chrono::milliseconds watchInterval, const Pages& pages)
    : store_(std::move(store)),
      platforms_(std::move(platforms)),
      archive_(archive),
      watchDuration_(watchDuration),
      watchInterval_(watchInterval),
      pages_(pages) {}

void PublicationRoutes::registerRoutes(Routes& routes, const Guards& guards, const Quota& archives,
                                       const Quota& proposals) const {
  // Both wait on the platform and spend the account's calls there, so each
  // has a budget; confirming also waits on the time-stamping authority and
  // writes a dossier, so it counts like an archive.
  routes.add("GET /beitraege/{id}/veroeffentlichung",
             guards.requireAPI(proposals.guard(bind(this, &PublicationRoutes::proposals))), kNoBody,
             RouteWork::Outside);
  routes.add("POST /beitraege/{id}/veroeffentlichung",
             guards.requireAPI(archives.guard(bind(this, &PublicationRoutes::confirm))), kNoBody,
             RouteWork::Outside);
}

// What the publication use cases need; archive must outlive it.
app::PublicationDeps PublicationRoutes::publicationDeps(const app::ArchiveDeps& archive) const {
  return {.store = *store_,
          .platforms = *platforms_,
          .archive = archive,
          .watchDuration = watchDuration_,
          .watchInterval = watchInterval_};
}

void PublicationRoutes::proposals(Request& req, Response& res) const {
  const app::ArchiveDeps archive = archive_.deps();
  const app::PublicationDeps deps = publicationDeps(archive);
  std::string_view id = req.pathValue("id");
  auto found = app::proposePublication(req.context, deps, currentUser(req), id);
  if (!found) return writeFailure(res, found.error());
  std::vector<proposalItem> proposals, others;
  std::vector<std::string> proposed;
  for (const app::Candidate& c : found->exact) {
    proposals.push_back(toItem(id, c.post, std::nullopt));
    proposed.push_back(c.post.ID);
  }
  for (const app::Candidate& c : found->close) {
    proposals.push_back(toItem(id, c.post, c.similarity));
    proposed.push_back(c.post.ID);
  }
  for (const socialconnect::PublishedPost& post : found->recent) {
    if (std::ranges::find(proposed, post.ID) == proposed.end()) {
      others.push_back(toItem(id, post, std::nullopt));
    }
  }
  data view;
  view.set("Platform", std::string(core::toText(found->platform)));
  view.set("HasExact", !found->exact.empty());
  view.set("HasClose", !found->close.empty());
  view.set("Proposals", listOf(proposals));
  view.set("HasOthers", !others.empty());
  view.set("Others", listOf(others));
  pages_.render(res, "veroeffentlichung-vorschlaege", view,
                "Ergebnis konnte nicht gerendert werden");
}

void PublicationRoutes::confirm(Request& req, Response& res) const {
  auto form = parseForm(req);
  if (!form) return writeError(res, 400, "ungültiges Formular");
  std::string_view postID = form->value("post_id");
  if (postID.empty()) return writeError(res, 400, "post_id ist Pflicht");
  const app::ArchiveDeps archive = archive_.deps();
  const app::PublicationDeps deps = publicationDeps(archive);
  auto linked =
      app::confirmPublication(req.context, deps, currentUser(req), req.pathValue("id"), postID);
  if (!linked) return writeFailure(res, linked.error(), kTimestampStatuses);
  // A form sent by htmx reloads the post page; a plain form is redirected.
  redirectAfterForm(req, res, "/beitraege/" + linked->SubmissionID);
}

}  // namespace postwach::web
