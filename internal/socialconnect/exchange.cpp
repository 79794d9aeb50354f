/*
 * Turns key-value lists into form bodies and query strings, sends them through an HTTPClient and
 * reads chosen members of the JSON answer straight into the caller's variables. postForm and
 * getJSON build a request and list its secrets; doJSON sends it, turns a status of 300 or more
 * into an error and passes a good body to decodeMembers. There MemberReader receives the parser's
 * events one by one and stops the parse at the first member that does not fit.
 */
#include "socialconnect/exchange.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "core/utf8.h"

namespace postwach::socialconnect {
namespace {

// An error answer is quoted only this far: enough to read what the
// platform says, never a whole page.
constexpr std::size_t kQuotedBodyBytes = 512;
// 100 years of 366 days, 3162240000 seconds. That is past the range of a 32-bit int, hence the LL
// on the first factor; in microseconds and added to the present time it still fits easily into 64
// bits.
constexpr std::int64_t kMaxSeconds = 100LL * 366 * 24 * 3600;

// Form keys whose values are credentials.
constexpr std::string_view kSecretKeys[] = {"client_secret", "code", "access_token",
                                            "refresh_token"};

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Works on bytes, not characters: "ü" in UTF-8 is C3 BC and becomes %C3%BC. The cast to unsigned
// matters where char is signed, since a byte above 7F would otherwise shift to a negative index
// into hex.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

// The escaped form is added only when it differs: a code "a/b" yields "a/b" and "a%2Fb", while
// "ab1" yields one entry. Values of other keys, such as client_id, are not listed.
std::vector<std::string> secretsOf(const Values& values) {
  std::vector<std::string> secrets;
  for (const auto& [key, value] : values) {
    if (std::ranges::find(kSecretKeys, key) == std::end(kSecretKeys)) continue;
    // An answer that echoes the request may quote a value in either form.
    std::string escaped;
    appendEscaped(escaped, value);
    secrets.push_back(value);
    if (escaped != value) secrets.push_back(std::move(escaped));
  }
  return secrets;
}

}  // namespace

// Redacts first and cuts second. The other way round, a secret lying across the cut would lose its
// end, no longer match, and leave its beginning in the error text.
std::string quotedAnswerText(std::string text, const Values& sent) {
  return core::excerpt(redacted(std::move(text), secretsOf(sent)), kQuotedBodyBytes);
}

namespace {

// "-"? digits: an integer as JSON writes it.
bool integerDigits(std::string_view raw) {
  if (raw.starts_with('-')) raw.remove_prefix(1);
  return !raw.empty() && std::ranges::all_of(raw, [](char c) { return c >= '0' && c <= '9'; });
}

// Reads the top-level object's members as the parser meets them, so a
// number keeps the digits it was written with (a DOM would round large ones).
class MemberReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit MemberReader(std::span<const Member> members) : members_(members) {}
  const std::string& error() const { return error_; }

  bool null() override { return value(Kind::Null, {}); }
  bool boolean(bool) override { return value(Kind::Other, {}); }
  bool number_integer(number_integer_t v) override {
    return value(Kind::Integer, std::to_string(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return value(Kind::Integer, std::to_string(v));
  }
  // Integers too large for 64 bits arrive here, with their text.
  bool number_float(number_float_t, const string_t& raw) override {
    // 18446744073709551616 is one above the unsigned 64-bit range and comes here; its text is all
    // digits, so it counts as an integer. 1.5 and 1e3 do not, even though 1e3 is a whole number.
    return value(integerDigits(raw) ? Kind::Integer : Kind::Fraction, raw);
  }
  bool string(string_t& text) override { return value(Kind::Text, text); }
  bool binary(binary_t&) override { return value(Kind::Other, {}); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    // Depth 1 is inside the top-level object. Keys further down are passed over, so an
    // "access_token" nested in another object does not land in a target.
    if (depth_ == 1) {
      auto it = std::ranges::find(members_, std::string_view(name), &Member::name);
      current_ = it == members_.end() ? nullptr : &*it;
    }
    return true;
  }
  // The parser's message without the input it quotes after "last read".
  bool parse_error(std::size_t, const std::string& lastToken,
                   const nlohmann::detail::exception& e) override {
    error_ = e.what();
    std::string quoted = "; last read: '" + lastToken + "'";
    if (std::size_t at = error_.find(quoted); at != std::string::npos) {
      error_.erase(at, quoted.size());
    }
    return false;
  }

 private:
  enum class Kind { Null, Text, Integer, Fraction, Other };

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // A listed member may not hold an object or array. For an unlisted one the depth goes up
  // instead, and everything inside is skipped until close brings it back to 1.
  bool open(bool object) {
    if (depth_ == 0 && !object) return fail("JSON-Objekt erwartet");
    if (depth_ == 1 && current_) return fail(std::string(current_->name) + ": falscher JSON-Typ");
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool value(Kind kind, std::string_view raw) {
    if (depth_ == 0) return fail("JSON-Objekt erwartet");
    if (depth_ != 1 || !current_) return true;
    const Member& member = *current_;
    // current_ is set only between a listed key and its value, and clearing it here keeps that
    // rule. Null returns before any write, so a repeated member with null keeps the earlier value,
    // while one with a value overwrites it.
    current_ = nullptr;
    if (kind == Kind::Null) return true;
    std::string name(member.name);
    switch (member.type) {
      case Member::Type::Text:
        if (kind != Kind::Text) return fail(name + ": Text erwartet");
        return text(member, raw);
      case Member::Type::NumberOrText:
        if (kind == Kind::Text) return text(member, raw);
        if (kind != Kind::Integer) return fail(name + ": ganze Zahl oder Text erwartet");
        *member.text = raw;
        return true;
      case Member::Type::Seconds: {
        if (kind != Kind::Integer) return fail(name + ": ganze Zahl erwartet");
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
        // from_chars reports a number beyond 64 bits through ec and leaves n at 0, so ec has to be
        // tested along with the range.
        if (ec != std::errc() || n < 0 || n > kMaxSeconds) {
          return fail(name + ": außerhalb des Wertebereichs");
        }
        *member.seconds = n;
        return true;
      }
    }
    return true;
  }

  // The database cannot keep a NUL inside a text.
  bool text(const Member& member, std::string_view raw) {
    if (raw.find('\0') != std::string_view::npos) {
      return fail(std::string(member.name) + ": Text enthält ein NUL-Zeichen");
    }
    *member.text = raw;
    return true;
  }

  std::span<const Member> members_;
  const Member* current_ = nullptr;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

std::string encodeValues(Values values) {
  // Sorts the copy, not the caller's list, and keeps repeated keys in the order given. The pairs
  // b=2 and a="x y" become "a=x+y&b=2".
  std::ranges::stable_sort(values, {}, &Values::value_type::first);
  std::string out;
  for (const auto& [key, value] : values) {
    if (!out.empty()) out.push_back('&');
    appendEscaped(out, key);
    out.push_back('=');
    appendEscaped(out, value);
  }
  return out;
}

core::Status decodeMembers(std::string_view json, std::span<const Member> members) {
  MemberReader reader(members);
  // sax_parse returns false as soon as a handler does, and also for text after the closing brace.
  // Members read before the failure are already written, so targets mean nothing after an error.
  if (nlohmann::json::sax_parse(json.begin(), json.end(), &reader)) return {};
  return core::fail(reader.error().empty() ? "ungültiges JSON" : reader.error());
}

core::Status postForm(const core::Context& ctx, const HTTPClient& client, std::string_view url,
                      const Values& form, std::span<const Member> result) {
  return doJSON(ctx, client,
                {.method = "POST",
                 .url = std::string(url),
                 .contentType = "application/x-www-form-urlencoded",
                 .body = encodeValues(form),
                 .secrets = secretsOf(form)},
                result);
}

// The "?" is added here, so url must come without a query of its own.
core::Status getJSON(const core::Context& ctx, const HTTPClient& client, std::string_view url,
                     const Values& query, std::span<const Member> result) {
  return doJSON(ctx, client,
                {.method = "GET",
                 .url = std::string(url) + "?" + encodeValues(query),
                 .secrets = secretsOf(query)},
                result);
}

core::Status doJSON(const core::Context& ctx, const HTTPClient& client, const HTTPRequest& request,
                    std::span<const Member> result) {
  auto answer = client.Send(ctx, request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A redirect status counts as a failure too: 302 gives Upstream, 403 Forbidden, 503 Unavailable.
  if (answer->status >= 300) {
    // A 4xx is the platform refusing (a used or expired code, a wrong
    // secret); a 5xx is the platform failing.
    return core::fail(
        "unerwarteter Status " + std::to_string(answer->status) + ": " +
            core::excerpt(redacted(std::move(answer->body), request.secrets), kQuotedBodyBytes),
        answer->status >= 500 ? core::ErrorKind::Unavailable
        : answer->status >= 400 ? core::ErrorKind::Forbidden
                                : core::ErrorKind::Upstream);
  }
  if (auto decoded = decodeMembers(answer->body, result); !decoded) {
    return core::wrapped("antwort parsen: ", std::move(decoded.error()));
  }
  return {};
}

}  // namespace postwach::socialconnect
