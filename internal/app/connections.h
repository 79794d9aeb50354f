#pragma once
// A user's connections to the platforms: listing, completing the OAuth
// flow with the code the platform sent back, and disconnecting.
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "socialconnect/connector.h"
#include "store/operations.h"

namespace postwach::app {

core::Result<std::vector<store::PlatformConnection>> listConnections(const core::Context& ctx,
                                                                     store::Operations& store,
                                                                     const store::User& user);

// A platform's failure in the user's words: `what`, a colon and why — not
// reachable, no timely answer, refused (as `refused` says), throttling, or
// no valid answer. The platform's own text, with its address and answer,
// stays in the chain for the log.
core::Error platformFailure(std::string_view what, std::string_view refused, core::Error cause);

// Exchanges the code for tokens and stores them (encrypted) for the user's
// account, replacing an earlier connection to the same platform.
core::Status completeConnection(const core::Context& ctx, store::Operations& store,
                                const socialconnect::Connector& connector,
                                const store::User& user, std::string_view code);

// Removes the account's connection to the platform named as in a path;
// none, or no such platform, is no error.
core::Status disconnect(const core::Context& ctx, store::Operations& store,
                        const store::User& user, std::string_view platform);

}  // namespace postwach::app
