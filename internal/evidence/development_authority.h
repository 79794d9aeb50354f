#pragma once
// How the local development time-stamping authority (tools/devtsa) marks
// its tokens, so that a dossier can say plainly that they prove nothing.
// devtsa uses these values when it makes its certificates and tokens.
#include <string_view>

namespace postwach::evidence {

// The organisation (O) in the subject of devtsa's CA and TSA certificates.
inline constexpr std::string_view kDevelopmentTSAOrganization = "Postwach Entwicklung";

// devtsa's policy, under the private enterprise number reserved for
// documentation (RFC 5612): no production authority can issue under it.
inline constexpr std::string_view kDevelopmentTSAPolicy = "1.3.6.1.4.1.32473.1.1";
inline constexpr std::string_view kDocumentationArc = "1.3.6.1.4.1.32473";

}  // namespace postwach::evidence
