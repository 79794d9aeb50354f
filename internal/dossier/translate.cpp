// UTF-8 to the Windows-1252 bytes of the base-14 fonts, for display only:
// what is hashed and attached keeps its own bytes.
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <span>

#include "core/embedded.h"
#include "dossier/dossier.h"

namespace postwach::dossier {

// Generated from assets/ by the build.
std::span<const core::EmbeddedFile> embeddedFiles();

namespace {

using CodePage = std::array<std::pair<char32_t, char>, 128>;

// "[U+1F389]": visibly a stand-in, and it says what stood there.
void appendPlaceholder(std::string& out, char32_t rune) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "[U+%04X]", static_cast<unsigned>(rune));
  out += buffer;
}

// Decomposed letters (a + U+0308) are composed so that they find their
// Windows-1252 byte; text that ICU cannot take is used as it is.
icu::UnicodeString composed(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || !nfc) return unicode;
  icu::UnicodeString normalized = nfc->normalize(unicode, status);
  return U_SUCCESS(status) ? normalized : unicode;
}

std::string translate(const CodePage& table, std::size_t count, std::string_view text) {
  icu::UnicodeString unicode = composed(text);
  std::string out;
  out.reserve(text.size());
  for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) {
    auto rune = static_cast<char32_t>(unicode.char32At(i));
    if (rune == '\t') {
      out.push_back(' ');
    } else if (rune == '\n' || rune == '\r' || (rune >= 0x20 && rune < 0x7F)) {
      out.push_back(static_cast<char>(rune));
    } else {
      const auto* found = std::find_if(table.begin(), table.begin() + count,
                                       [rune](const auto& entry) { return entry.first == rune; });
      if (found != table.begin() + count) {
        out.push_back(found->second);
      } else {
        appendPlaceholder(out, rune);
      }
    }
  }
  return out;
}

}  // namespace

core::Result<Translator> unicodeTranslator() {
  std::string_view map;
  for (const core::EmbeddedFile& f : embeddedFiles()) {
    if (f.path == "assets/cp1252.map") map = f.data;
  }
  if (map.empty()) return core::fail("dossier: unicode translator: assets/cp1252.map fehlt");
  CodePage table{};
  std::size_t count = 0;
  std::string_view lastLine;
  bool lastValid = false;
  while (!map.empty()) {
    std::size_t end = map.find('\n');
    std::string_view line = map.substr(0, end);
    map.remove_prefix(end == std::string_view::npos ? map.size() : end + 1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
      line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
      line.remove_suffix(1);
    if (line.empty()) continue;
    unsigned byte = 0, code = 0;
    char name[64];
    lastLine = line;
    lastValid = std::sscanf(std::string(line).c_str(), "!%2X U+%4X %63s", &byte, &code, name) == 3;
    if (lastValid && byte >= 0x80 && count < table.size()) {
      table[count++] = {static_cast<char32_t>(code), static_cast<char>(byte)};
    }
  }
  if (!lastValid) {
    return core::fail("dossier: unicode translator: malformed line \"" + std::string(lastLine) +
                      "\"");
  }
  return Translator(
      [table, count](std::string_view text) { return translate(table, count, text); });
}

}  // namespace postwach::dossier
