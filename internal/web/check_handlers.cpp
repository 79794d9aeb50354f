// The start page and the pre-publish check.
#include <kainjow/mustache.hpp>

#include "app/check.h"
#include "web/failure.h"
#include "web/routes.h"
#include "web/views.h"

namespace postwach::web {
namespace {

using kainjow::mustache::data;

// Used by both form handlers below, so that an unreadable form gets the same answer in either.
constexpr std::string_view kFormError = "ungültiges Formular (evtl. zu groß)";

}  // namespace

// Holding pictureReader_ keeps the reader alive as long as these routes exist, although deps()
// passes on picture_ alone.
CheckRoutes::CheckRoutes(std::shared_ptr<const Extractor> extractor,
                         std::vector<rules::Rule> ruleSet, std::shared_ptr<Store> store,
                         std::string assetDir, std::shared_ptr<metrics::Metrics> metrics,
                         const Pages& pages,
                         std::shared_ptr<const extract::PictureReader> pictureReader,
                         app::PictureReading picture)
    : extractor_(std::move(extractor)),
      ruleSet_(std::move(ruleSet)),
      store_(std::move(store)),
      assetDir_(std::move(assetDir)),
      metrics_(std::move(metrics)),
      pages_(pages),
      pictureReader_(std::move(pictureReader)),
      picture_(picture) {}

// Called anew for each check. Extractor, store and metrics are dereferenced without a test, so the
// constructor must be given non-null pointers.
app::CheckDeps CheckRoutes::deps() const {
  return {.extractor = *extractor_,
          .ruleSet = ruleSet_,
          .store = *store_,
          .assetDir = assetDir_,
          .metrics = *metrics_,
          .picture = picture_};
}

// Both kinds of check run behind the quota, inside requireAPI, so a request that is refused there
// does not reach it. Only the first check can carry a picture and gets the upload body limit; a
// recheck sends just a form field.
void CheckRoutes::registerRoutes(Routes& routes, const Guards& guards, const Quota& quota) const {
  routes.add("GET /{$}", guards.requirePage(bind(this, &CheckRoutes::index)));
  routes.add("POST /pruefen", guards.requireAPI(quota.guard(bind(this, &CheckRoutes::check))),
             kUploadBodyLimit);
  routes.add("POST /beitraege/{id}/erneut-pruefen",
             guards.requireAPI(quota.guard(bind(this, &CheckRoutes::recheck))));
}

void CheckRoutes::index(Request& req, Response& res) const {
  data page;
  page.set("Title", "Pre-Publish-Prüfung");
  page.set("Nav", navFor(currentUser(req)));
  pages_.render(res, "index", page);
}

void CheckRoutes::check(Request& req, Response& res) const {
  Form fallback;
  auto parsed = parseMultipartForm(req, &fallback);
  // A form that is not multipart is accepted too and read from fallback, which simply carries no
  // separate parse error.
  if (!parsed && !core::isError(parsed.error(), ErrNotMultipart)) return writeError(res, 400, kFormError);
  const Form& form = parsed ? *parsed : fallback;
  app::CheckInput input{.platform = form.value("platform"),
                        .postType = form.value("post_type"),
                        .caption = form.value("caption"),
                        .consideration = form.value("consideration"),
                        .image = std::nullopt};
  // Tests only that the four fields are filled, not that they name a known platform or post type.
  // The picture is not among them and may be left out.
  if (input.platform.empty() || input.postType.empty() || input.caption.empty() ||
      input.consideration.empty()) {
    return writeError(res, 400, "Plattform, Beitragstyp, Gegenleistung und Caption sind Pflichtfelder");
  }
  // A picture that cannot be accepted stops the request with its own message before anything is
  // recorded.
  auto image = uploadedImage(form, "standbild");
  if (!image) return writeError(res, 400, image.error().message());
  input.image = std::move(*image);

  auto outcome = app::recordCheck(req.context, deps(), currentUser(req), input);
  if (!outcome) return writeFailure(res, outcome.error());
  data view;
  view.set("SubmissionID", outcome->submissionID);
  // This flag and the next are exact opposites: a submission that needs clarification is not
  // offered for archiving.
  view.set("NeedsClarification", outcome->needsClarification);
  view.set("CanArchive", !outcome->needsClarification);
  view.set("HasFindings", !outcome->findings.empty());
  view.set("Findings", findingList(outcome->findings));
  // A problem with the picture is shown beside the findings; by this point the check itself has
  // succeeded and been given its id.
  setPictureView(view, outcome->submissionID, outcome->facts, outcome->pictureProblem);
  pages_.render(res, "result", view, "Ergebnis konnte nicht gerendert werden");
}

// Takes only the consideration from the form; the draft is named by the id in the path. The
// outcome carries the id of the submission to show, and the redirect uses that one, not the id
// from the path.
void CheckRoutes::recheck(Request& req, Response& res) const {
  auto form = parseForm(req);
  if (!form) return writeError(res, 400, kFormError);
  auto outcome = app::recheckDraft(req.context, deps(), currentUser(req), req.pathValue("id"),
                                   form->value("consideration"));
  if (!outcome) return writeFailure(res, outcome.error());
  // The new check's page; htmx is told to go there, a plain form is sent.
  redirectAfterForm(req, res, "/beitraege/" + outcome->submissionID);
}

}  // namespace postwach::web
