// Text as the dossier prints it, for display only: what is hashed and
// attached keeps its own bytes.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdio>

#include "dossier/dossier.h"

namespace postwach::dossier {
namespace {

// Decomposed letters (a + U+0308) are composed so that they print as the
// one letter the font has; text that ICU cannot take is used as it is.
icu::UnicodeString composed(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || !nfc) return unicode;
  icu::UnicodeString normalized = nfc->normalize(unicode, status);
  return U_SUCCESS(status) ? normalized : unicode;
}

void appendUtf8(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

bool isControl(char32_t rune) { return rune < 0x20 || (rune >= 0x7F && rune < 0xA0); }

// A variation selector picks a presentation of the character before it and
// has no appearance of its own.
bool isVariationSelector(char32_t rune) { return rune >= 0xFE00 && rune <= 0xFE0F; }

}  // namespace

std::string markerFor(char32_t rune) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "\u27E8U+%04X\u27E9", static_cast<unsigned>(rune));
  return buffer;
}

std::string characterName(char32_t rune) {
  char buffer[128];
  UErrorCode status = U_ZERO_ERROR;
  int32_t length =
      u_charName(static_cast<UChar32>(rune), U_UNICODE_CHAR_NAME, buffer, sizeof buffer, &status);
  if (U_SUCCESS(status) && length > 0) return std::string(buffer, static_cast<std::size_t>(length));
  // Controls have no name of their own, only ICU's "<control-0001>".
  status = U_ZERO_ERROR;
  length =
      u_charName(static_cast<UChar32>(rune), U_EXTENDED_CHAR_NAME, buffer, sizeof buffer, &status);
  if (U_SUCCESS(status) && length > 0) return std::string(buffer, static_cast<std::size_t>(length));
  return "ohne Namen";
}

PrintableText printable(std::string_view text, const std::function<bool(char32_t)>& hasGlyph) {
  icu::UnicodeString unicode = composed(text);
  PrintableText out;
  out.Text.reserve(text.size());
  for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) {
    auto rune = static_cast<char32_t>(unicode.char32At(i));
    if (rune == '\t') {
      out.Text.push_back(' ');
    } else if (rune == '\n' || rune == '\r') {
      out.Text.push_back(static_cast<char>(rune));  // blocks break their paragraphs here
    } else if (!isControl(rune) && rune != 0xFFFD && hasGlyph(rune)) {
      appendUtf8(out.Text, rune);
    } else if (isVariationSelector(rune)) {
      continue;
    } else {
      std::string marker = markerFor(rune);
      out.Marks.push_back({.Offset = out.Text.size(), .Length = marker.size(), .Rune = rune});
      out.Text += marker;
    }
  }
  return out;
}

}  // namespace postwach::dossier
