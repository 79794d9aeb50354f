#pragma once
// The pre-publish check: extract the facts of a post, evaluate the rule
// set and store the post with its image, extraction and findings.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/images.h"
#include "core/context.h"
#include "core/error.h"
#include "extract/engine.h"
#include "extract/picture.h"
#include "metrics/metrics.h"
#include "rules/rule.h"
#include "store/operations.h"

namespace postwach::app {

// How the text of a check's still image is read.
struct PictureReading {
  const extract::PictureReader* reader = nullptr;  // null: images are not read
  std::chrono::milliseconds limit = std::chrono::seconds(10);  // IMAGE_TEXT_TIMEOUT
  int minConfidence = extract::kDefaultMinLabelConfidence;    // IMAGE_TEXT_MIN_CONFIDENCE
};

struct CheckDeps {
  const extract::Extractor& extractor;
  const std::vector<rules::Rule>& ruleSet;
  store::Operations& store;
  const std::string& assetDir;
  metrics::Metrics& metrics;
  PictureReading picture = {};
};

struct CheckInput {
  std::string_view platform;
  std::string_view postType;
  std::string_view caption;
  std::string_view consideration;
  std::optional<Image> image;
  // The unassessed draft this check is made again from; empty for none.
  std::string_view derivedFrom;
};

struct CheckOutcome {
  std::string submissionID;
  // No assessment was made: the findings are empty and it cannot be archived.
  bool needsClarification = false;
  std::vector<rules::Finding> findings;
  rules::Facts facts;
  // Why the image's text could not be read, for the submitter; the check
  // then rests on the caption alone. Empty when it was read or there was
  // no image.
  std::string pictureProblem;
};

// Every row of the check is written, with the image file, or nothing.
core::Result<CheckOutcome> recordCheck(const core::Context& ctx, const CheckDeps& deps,
                                       const store::User& user, const CheckInput& input);

// Checks one of the user's unassessed drafts again with the consideration
// now given: a new check of the draft's platform, type, caption and image
// that names the draft it came from. The draft stays as it was.
core::Result<CheckOutcome> recheckDraft(const core::Context& ctx, const CheckDeps& deps,
                                        const store::User& user, std::string_view draftID,
                                        std::string_view consideration);

}  // namespace postwach::app
