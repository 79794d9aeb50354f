#pragma once
// The pre-publish check: extract the facts of a post, evaluate the rule
// set and store the post with its image, extraction and findings.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/images.h"
#include "core/context.h"
#include "core/error.h"
#include "extract/engine.h"
#include "metrics/metrics.h"
#include "rules/rule.h"
#include "store/operations.h"

namespace postwach::app {

struct CheckDeps {
  const extract::Extractor& extractor;
  const std::vector<rules::Rule>& ruleSet;
  store::Operations& store;
  const std::string& assetDir;
  metrics::Metrics& metrics;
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
