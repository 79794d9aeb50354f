#pragma once
// Showing what was read in a check's still image.
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "rules/rule.h"
#include "store/operations.h"

namespace postwach::app {

// The part of a still image around the label its facts say was recognised
// there, with a margin, as PNG. NotFound when no label was recognised.
core::Result<std::string> labelCrop(std::string_view imageBytes, const rules::Facts& facts);

// The part of the user's submission's still image around the label
// recognised in it, with a margin, as PNG. NotFound when the submission is
// someone else's, or no label was recognised in its image.
core::Result<std::string> pictureLabelCrop(const core::Context& ctx, store::Operations& store,
                                           const store::User& user, std::string_view id);

}  // namespace postwach::app
