#pragma once
// Fact extraction: from what a user entered for a post to the facts the
// rule set is evaluated against, and the JSON payload stored with a check.
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/domain.h"
#include "core/error.h"
#include "rules/rule.h"

namespace postwach::extract {

struct Input {
  core::Platform Platform{};
  std::string Jurisdiction;
  std::string Consideration;  // as entered
  std::string Caption;
  std::string PostType;  // as entered: "feed", "reel", "story", "video"
};

struct Result {
  rules::Facts Facts;
  std::string RawJSON;  // the extraction payload
};

// What the web front end needs of an extractor.
class Extractor {
 public:
  virtual ~Extractor() = default;
  virtual core::Result<Result> Extract(const core::Context& ctx, const Input& input) const = 0;
  virtual std::string ModelVersion() const = 0;
};

// The rule-based extractor. Stateless; one instance serves every request.
class Engine final : public Extractor {
 public:
  core::Result<Result> Extract(const core::Context& ctx, const Input& input) const override;
  std::string ModelVersion() const override { return "regelbasiert-v1"; }
};

// Rebuilds the facts of a stored check from its payload.
core::Result<rules::Facts> ParsePayload(std::string_view payload, core::Platform platform,
                                        std::string_view jurisdiction);

// Module-internal, declared here for the tests.
struct Disclosure {
  bool found = false;
  std::string wording;   // the caption's own bytes of the first label
  long position = -1;    // byte offset in the caption
  bool beforeCut = false;       // the first label is visible before "… mehr"
  // A marker calls itself unpaid ("Werbung (unbezahlt)"), or one is denied
  // ("keine Werbung") and no clean label is visible.
  bool negated = false;
  bool englishOnly = false;     // no German label where the reader first meets one
  bool inHashtags = false;      // the first label is buried in a block of hashtags
  bool considerationHint = false;  // discount code or affiliate link mentioned
};
// Analyses the caption as the given platform shows it in the feed.
Disclosure detectDisclosure(std::string_view caption,
                            core::Platform platform = core::Platform::Instagram);
// The same analysis for text that is in view all at once, such as the text
// of a picture: no label in it is hidden behind "… mehr".
Disclosure detectDisclosureAllVisible(std::string_view text);
// The extraction payload of facts.
std::string encodePayload(const rules::Facts& facts);
// The consideration as entered; the error tells the submitter what is wrong.
core::Result<rules::Consideration> parseConsideration(std::string_view text);
// The byte offset at which the platform truncates a caption in the feed.
std::size_t truncationPoint(core::Platform platform);
// How many lines of the caption the platform shows before "… mehr".
std::size_t visibleLines(core::Platform platform);

}  // namespace postwach::extract
