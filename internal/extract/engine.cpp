#include "extract/engine.h"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include <array>

#include "core/json.h"
#include "core/quote.h"
#include "core/utf8.h"

namespace postwach::extract {
namespace {

// Searched in this order; at an equal position the earlier marker stays.
constexpr std::array<std::string_view, 10> kMarkers = {
    "werbung", "anzeige",  "bezahlte partnerschaft", "paid partnership", "#ad",
    "#werbung", "#anzeige", "#sponsored",            "#sponsoredby",     "#sponsoredpost",
};

// The caption reduced to one byte per character for the marker search: an
// ASCII character as its lower-case form, any other character as its simple
// lower-case mapping when that is ASCII (U+0130 gives "i", U+212A gives
// "k"), and otherwise as the byte 0x80, which no marker contains; an invalid
// UTF-8 byte counts as a character of its own. Markers are ASCII, so a match
// in this text is a match in the lower-cased caption.
std::string searchText(std::string_view caption) {
  std::string out;
  out.resize(caption.size());
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < caption.size()) {
    auto c = static_cast<unsigned char>(caption[i]);
    if (c < 0x80) {
      out[n++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    core::DecodedRune r = core::decodeRune(caption, i);
    UChar32 lower = r.valid ? u_tolower(static_cast<UChar32>(r.rune)) : 0x80;
    out[n++] = static_cast<char>(lower < 0x80 ? lower : 0x80);
    i += r.size;
  }
  out.resize(n);
  return out;
}

// The byte offset in the caption of the character with the given index in
// searchText's units.
std::size_t byteOffset(std::string_view caption, std::size_t units) {
  std::size_t i = 0;
  for (; units > 0 && i < caption.size(); --units) {
    i += static_cast<unsigned char>(caption[i]) < 0x80 ? 1 : core::decodeRune(caption, i).size;
  }
  return i;
}

constexpr std::string_view kConsiderations[] = {"keine", "unklar", "bezahlt", "sachbezug"};

std::string encodePayload(std::string_view consideration, const Disclosure& disclosure,
                          bool beforeCut) {
  core::JsonWriter json;
  json.beginObject()
      .key("gegenleistung").text(consideration)
      .key("kennzeichnung_vorhanden").boolean(disclosure.found)
      .key("kennzeichnung_wortlaut").text(disclosure.wording)
      .key("kennzeichnung_vor_kuerzung").boolean(beforeCut)
      .endObject();
  return json.take();
}

}  // namespace

std::size_t truncationPoint(std::string_view platform) {
  return platform == "tiktok" ? 150 : 125;
}

Disclosure detectDisclosure(std::string_view caption) {
  const std::string text = searchText(caption);
  // One pass: the first position at which any marker starts wins; at one
  // position the marker earliest in the list wins.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != 'w' && c != 'a' && c != 'b' && c != 'p' && c != '#') continue;
    for (std::string_view marker : kMarkers) {
      if (marker[0] != c || text.compare(i, marker.size(), marker) != 0) continue;
      std::size_t start = byteOffset(caption, i);
      std::size_t end = start + byteOffset(caption.substr(start), marker.size());
      return {.found = true,
              .wording = std::string(caption.substr(start, end - start)),
              .position = static_cast<long>(start)};
    }
  }
  return {};
}

core::Result<std::string> parseConsideration(std::string_view text) {
  for (std::string_view valid : kConsiderations) {
    if (text == valid) return std::string(text);
  }
  return core::fail("ungültiger gegenleistung-Wert " + core::quote(text) +
                    " — muss vom Einreichenden angegeben werden");
}

core::Result<Result> Engine::Extract(const core::Context&, const Input& input) const {
  if (input.Caption.empty()) return core::fail("extract: caption ist leer");
  auto consideration = parseConsideration(input.Consideration);
  if (!consideration) return core::wrapped("extract: ", std::move(consideration.error()));
  Disclosure disclosure = detectDisclosure(input.Caption);
  bool beforeCut = disclosure.found &&
                   static_cast<std::size_t>(disclosure.position) < truncationPoint(input.Platform);
  std::string payload = encodePayload(*consideration, disclosure, beforeCut);
  return Result{.Facts = {.Platform = input.Platform,
                          .Jurisdiction = input.Jurisdiction,
                          .Consideration = std::move(*consideration),
                          .DisclosurePresent = disclosure.found,
                          .DisclosureWording = std::move(disclosure.wording),
                          .DisclosureBeforeCut = beforeCut},
                .RawJSON = std::move(payload)};
}

core::Result<rules::Facts> ParsePayload(std::string_view payload, std::string_view platform,
                                        std::string_view jurisdiction) {
  rules::Facts facts{.Platform = std::string(platform), .Jurisdiction = std::string(jurisdiction)};
  try {
    nlohmann::json doc = nlohmann::json::parse(payload);
    if (!doc.is_null()) {
      if (!doc.is_object()) {
        return core::fail("extract: payload parse: json: cannot unmarshal " +
                          std::string(doc.type_name()) + " into the payload object");
      }
      auto read = [&doc](const char* key, auto& field) {
        auto it = doc.find(key);
        if (it == doc.end() || it->is_null()) return;
        it->get_to(field);
      };
      read("gegenleistung", facts.Consideration);
      read("kennzeichnung_vorhanden", facts.DisclosurePresent);
      read("kennzeichnung_wortlaut", facts.DisclosureWording);
      read("kennzeichnung_vor_kuerzung", facts.DisclosureBeforeCut);
    }
  } catch (const nlohmann::json::exception& e) {
    return core::fail(std::string("extract: payload parse: ") + e.what());
  }
  auto consideration = parseConsideration(facts.Consideration);
  if (!consideration) return core::wrapped("extract: ", std::move(consideration.error()));
  return facts;
}

}  // namespace postwach::extract
