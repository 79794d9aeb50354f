#pragma once
// UTF-8 decoding by the strict rules (no overlong forms, no surrogates,
// nothing above U+10FFFF): one code point, or one invalid byte.
#include <cstddef>
#include <string>
#include <string_view>

namespace postwach::core {

struct DecodedRune {
  char32_t rune;     // the code point; U+FFFD for an invalid byte
  std::size_t size;  // bytes taken: 1 to 4; an invalid byte takes 1
  bool valid;
};

DecodedRune decodeRune(std::string_view text, std::size_t pos);

// True when the whole text is well-formed UTF-8.
bool validUTF8(std::string_view text);

// True when the database can store the text exactly as it is: well-formed
// UTF-8 without NUL bytes.
bool storableText(std::string_view text);

// Appends the UTF-8 form of a code point.
void appendRune(std::string& out, char32_t rune);

// At most maxBytes of the text, cut before a UTF-8 sequence that would not
// fit, with "…" when something was left out: for quoting a peer's answer.
std::string excerpt(std::string_view text, std::size_t maxBytes);

}  // namespace postwach::core

namespace postwach::core {

// The text in Unicode normalisation form C (a + U+0308 becomes ä), so that
// two spellings of the same text compare equal; text ICU cannot take is
// returned as it is.
std::string nfc(std::string_view text);

}  // namespace postwach::core
