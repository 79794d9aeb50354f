#include "core/quote.h"

#include <unicode/uchar.h>

#include <cstdio>

#include "core/utf8.h"

namespace postwach::core {
namespace {

bool printable(char32_t rune) {
  if (rune == U' ') return true;
  switch (u_charType(static_cast<UChar32>(rune))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION: case U_DASH_PUNCTUATION: case U_START_PUNCTUATION:
    case U_END_PUNCTUATION: case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  char buffer[16];
  std::size_t i = 0;
  while (i < text.size()) {
    DecodedRune r = decodeRune(text, i);
    if (!r.valid) {
      std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buffer;
    } else if (r.rune == U'"' || r.rune == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.rune));
    } else if (printable(r.rune)) {
      out.append(text.substr(i, r.size));
    } else {
      switch (r.rune) {
        case U'\a': out += "\\a"; break;
        case U'\b': out += "\\b"; break;
        case U'\f': out += "\\f"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\v': out += "\\v"; break;
        default:
          if (r.rune < U' ' || r.rune == 0x7F) {
            std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(r.rune));
          } else if (r.rune < 0x10000) {
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(r.rune));
          } else {
            std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(r.rune));
          }
          out += buffer;
      }
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

}  // namespace postwach::core
