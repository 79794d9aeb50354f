// libFuzzer target for the RFC 3161 reply handling: the input is the body
// of a TSA's answer, read as a DER TimeStampResp, and also as a token alone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "evidence/evidence.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tsa_reply_fuzz: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace evidence = postwach::evidence;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto token = evidence::parseResponse(input)) {
    // An accepted reply yields a token that reads back to the same facts.
    if (token->der.empty() || token->hashedMessage.empty()) fail("accepted token without content");
    auto again = evidence::parseToken(token->der);
    if (!again) fail("the token of an accepted reply does not parse");
    if (again->hashedMessage != token->hashedMessage || again->genTime != token->genTime ||
        again->hashAlgorithm != token->hashAlgorithm || again->nonce != token->nonce) {
      fail("the token of an accepted reply reads back differently");
    }
    auto time = evidence::TimestampTime(token->der);
    if (!time || *time != token->genTime) fail("TimestampTime disagrees with the parsed token");
  } else if (token.error().message().empty()) {
    fail("a refused reply without a message");
  }

  if (auto token = evidence::parseToken(input)) {
    if (token->der != input) fail("parseToken keeps other bytes than it was given");
  }
  return 0;
}
