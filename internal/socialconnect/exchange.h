#pragma once
// The HTTP routines both connectors use: form and query encoding, sending a
// request and decoding the JSON answer into the members an exchange reads.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "socialconnect/client.h"

namespace postwach::socialconnect {

using Values = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: keys in ascending byte order, space as
// "+", every byte other than letters, digits, "-", "_", ".", "~" as "%XX".
std::string encodeValues(Values values);

// One member of a JSON answer that an exchange reads. Members not listed
// are ignored; a listed member of another JSON type fails the decoding; a
// listed member that is absent or null leaves its target as it was.
struct Member {
  enum class Type {
    Text,          // a JSON text
    Seconds,       // a whole number of seconds, 0 to 100 years
    NumberOrText,  // a JSON text unchanged, or an integer's digits as written
  };
  std::string_view name;
  Type type;
  std::string* text = nullptr;                     // Text, NumberOrText
  std::optional<std::int64_t>* seconds = nullptr;  // Seconds
};

// Decodes a JSON object into the listed members. The error text never
// quotes the input.
core::Status decodeMembers(std::string_view json, std::span<const Member> members);

// Text of a platform's answer as an error may quote it: the secret values
// that were sent (secret, code, tokens) replaced by "***", and only its
// beginning.
std::string quotedAnswerText(std::string text, const Values& sent);

// POST of the form values to url, then doJSON.
core::Status postForm(const core::Context& ctx, const HTTPClient& client, std::string_view url,
                      const Values& form, std::span<const Member> result);
// GET of url + "?" + the encoded values, then doJSON.
core::Status getJSON(const core::Context& ctx, const HTTPClient& client, std::string_view url,
                     const Values& query, std::span<const Member> result);
// Sends the request; a status below 300 has its body decoded into result,
// any other fails with "unerwarteter Status %d: " and the body's beginning.
core::Status doJSON(const core::Context& ctx, const HTTPClient& client, const HTTPRequest& request,
                    std::span<const Member> result);

}  // namespace postwach::socialconnect
