#include "dossier/fonts.h"

#include <hpdf_doc.h>
#include <hpdf_font.h>
#include <hpdf_fontdef.h>
#include <hpdf_objects.h>
#include <hpdf_streams.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "dossier/dossier.h"

namespace postwach::dossier {
namespace {

std::uint32_t read32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}
std::uint16_t read16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) << 8 |
                                    static_cast<unsigned char>(b[at + 1]));
}
void write32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
void write16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

std::uint32_t checksum(std::string_view table) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < table.size(); i += 4) {
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      word = word << 8 | (i + k < table.size() ? static_cast<unsigned char>(table[i + k]) : 0u);
    }
    sum += word;
  }
  return sum;
}

// The tables libharu reads from a TrueType font and copies into the PDF.
constexpr std::array<std::string_view, 13> kKeptTables = {"OS/2", "cmap", "cvt ", "fpgm", "glyf",
                                                          "head", "hhea", "hmtx", "loca", "maxp",
                                                          "name", "post", "prep"};

// The font with only the tables libharu uses, and its "post" table without
// glyph names (version 3): a PDF addresses glyphs by number, and the names
// would be a third of every embedded font.
core::Result<std::string> slimmed(std::string_view font, const std::string& file) {
  auto invalid = [&file] {
    return core::fail("Schriftdatei " + file + " ist keine lesbare TrueType-Schrift");
  };
  if (font.size() < 12) return invalid();
  const std::uint16_t count = read16(font, 4);
  if (font.size() < 12 + 16 * std::size_t{count}) return invalid();
  struct Table {
    std::string tag;
    std::string_view data;
  };
  std::vector<Table> tables;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = 12 + 16 * i;
    std::string tag(font.substr(entry, 4));
    const std::size_t offset = read32(font, entry + 8), length = read32(font, entry + 12);
    if (offset > font.size() || length > font.size() - offset) return invalid();
    if (std::ranges::find(kKeptTables, tag) == kKeptTables.end()) continue;
    std::string_view data = font.substr(offset, length);
    tables.push_back({tag, data});
  }
  if (tables.size() != kKeptTables.size()) return invalid();
  std::ranges::sort(tables, {}, &Table::tag);
  std::string post;
  for (Table& t : tables) {
    if (t.tag != "post" || t.data.size() < 32) continue;
    post = std::string(t.data.substr(0, 32));
    post[0] = 0, post[1] = 3, post[2] = 0, post[3] = 0;  // version 3.0: no glyph names
    t.data = post;
  }

  std::string out(font.substr(0, 4));  // sfnt version
  const auto n = static_cast<std::uint16_t>(tables.size());
  std::uint16_t power = 1, log = 0;
  while (power * 2 <= n) power *= 2, ++log;
  write16(out, n);
  write16(out, static_cast<std::uint16_t>(power * 16));
  write16(out, log);
  write16(out, static_cast<std::uint16_t>(n * 16 - power * 16));
  std::size_t offset = 12 + 16 * std::size_t{n};
  for (const Table& t : tables) {
    out += t.tag;
    write32(out, checksum(t.data));
    write32(out, static_cast<std::uint32_t>(offset));
    write32(out, static_cast<std::uint32_t>(t.data.size()));
    offset += (t.data.size() + 3) / 4 * 4;
  }
  for (const Table& t : tables) {
    out += t.data;
    out.append((4 - t.data.size() % 4) % 4, '\0');
  }
  return out;
}

// Each file once per process; a file that fails is tried again next time.
core::Result<std::shared_ptr<const std::string>> fontBytes(const std::string& file) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const std::string>> loaded;
  std::lock_guard lock(mutex);
  if (auto found = loaded.find(file); found != loaded.end()) return found->second;
  std::ifstream in(file, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  if (!in && !in.eof()) {
    return core::fail("Schriftdatei " + file + " fehlt oder ist nicht lesbar");
  }
  auto slim = slimmed(bytes, file);
  if (!slim) return std::unexpected(std::move(slim.error()));
  auto shared = std::make_shared<const std::string>(std::move(*slim));
  loaded.emplace(file, shared);
  return shared;
}

bool replaceStream(HPDF_Dict dict, std::string_view bytes) {
  HPDF_MemStream_FreeData(dict->stream);
  return HPDF_Stream_Write(dict->stream, reinterpret_cast<const HPDF_BYTE*>(bytes.data()),
                           static_cast<HPDF_UINT>(bytes.size())) == HPDF_OK;
}

// A ToUnicode CMap for two-byte codes that are their own code points: one
// range for each run of consecutive characters within a block of 256.
std::string toUnicode(const std::vector<std::pair<char32_t, HPDF_UINT16>>& glyphs) {
  std::vector<std::pair<char32_t, char32_t>> ranges;
  for (const auto& [rune, gid] : glyphs) {
    if (!ranges.empty() && rune == ranges.back().second + 1 && (rune & 0xFF) != 0) {
      ranges.back().second = rune;
    } else {
      ranges.emplace_back(rune, rune);
    }
  }
  std::string out =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  for (std::size_t i = 0; i < ranges.size(); i += 100) {
    const std::size_t n = std::min<std::size_t>(100, ranges.size() - i);
    out += std::to_string(n) + " beginbfrange\n";
    for (std::size_t k = i; k < i + n; ++k) {
      char line[32];
      std::snprintf(line, sizeof line, "<%04X> <%04X> <%04X>\n",
                    static_cast<unsigned>(ranges[k].first), static_cast<unsigned>(ranges[k].second),
                    static_cast<unsigned>(ranges[k].first));
      out += line;
    }
    out += "endbfrange\n";
  }
  out += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  return out;
}

}  // namespace

core::Result<HPDF_Font> embedFont(HPDF_Doc pdf, const std::string& file, int index) {
  auto bytes = fontBytes(file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto failed = [&file] {
    return core::fail("Schriftdatei " + file + " konnte nicht geladen werden");
  };
  const std::string& data = **bytes;
  HPDF_Stream stream = HPDF_MemStream_New(pdf->mmgr, static_cast<HPDF_UINT>(data.size()));
  if (!stream) return failed();
  if (HPDF_Stream_Write(stream, reinterpret_cast<const HPDF_BYTE*>(data.data()),
                        static_cast<HPDF_UINT>(data.size())) != HPDF_OK) {
    HPDF_Stream_Free(stream);
    return failed();
  }
  HPDF_FontDef def = HPDF_TTFontDef_Load(pdf->mmgr, stream, HPDF_TRUE);  // owns the stream
  if (!def) return failed();
  if (HPDF_Doc_RegisterFontDef(pdf, def) != HPDF_OK) {
    HPDF_FontDef_Free(def);
    return failed();
  }
  char tag[7] = "PWDAAA";
  tag[4] = static_cast<char>('A' + index / 26 % 26);
  tag[5] = static_cast<char>('A' + index % 26);
  HPDF_TTFontDef_SetTagName(def, tag);
  // Making the font, libharu looks up the glyph of each of the 65,536
  // characters, each lookup a walk over the character map's segments:
  // most of a dossier's time. What it builds from them (widths and glyph
  // map) is replaced by keepOnlyUsed, so meanwhile the font's map answers
  // "no glyph" in one step; the real one is back before any text is drawn.
  auto* attr = static_cast<HPDF_TTFontDefAttr>(def->attr);
  const HPDF_TTF_CmapRange real = attr->cmap;
  static HPDF_UINT16 lastCode[] = {0xFFFF};
  static HPDF_INT16 wrapToZero[] = {1};  // 0xFFFF + 1: glyph 0
  static HPDF_UINT16 direct[] = {0};
  if (real.format == 4) {
    attr->cmap.seg_count_x2 = 2;
    attr->cmap.end_count = lastCode;
    attr->cmap.start_count = lastCode;
    attr->cmap.id_delta = wrapToZero;
    attr->cmap.id_range_offset = direct;
  }
  HPDF_Font font = HPDF_GetFont(pdf, def->base_font, "UTF-8");
  attr->cmap = real;
  if (!font) return failed();
  return font;
}

core::Status keepOnlyUsed(HPDF_Font font, const std::set<char32_t>& used) {
  auto* attr = static_cast<HPDF_FontAttr>(font->attr);
  HPDF_Font cid = attr->descendant_font;
  HPDF_FontDef def = attr->fontdef;
  if (!cid || !def || !attr->map_stream) return core::fail("Schrift ohne CID-Teil");
  // Characters beyond the Basic Multilingual Plane are never drawn.
  std::vector<std::pair<char32_t, HPDF_UINT16>> glyphs;
  for (char32_t rune : used) {
    if (rune > 0xFFFF) continue;
    HPDF_UINT16 gid = HPDF_TTFontDef_GetGlyphid(def, static_cast<HPDF_UINT16>(rune));
    if (gid != 0) glyphs.emplace_back(rune, gid);
  }
  // W: [first [w w …] first [w …] …] for each run of consecutive characters.
  HPDF_Array widths = HPDF_Array_New(cid->mmgr);
  if (!widths) return core::fail("Schrift: Breitentabelle (W) nicht angelegt");
  HPDF_Array run = nullptr;
  char32_t previous = 0;
  for (const auto& [rune, gid] : glyphs) {
    if (!run || rune != previous + 1) {
      run = HPDF_Array_New(cid->mmgr);
      if (!run || HPDF_Array_AddNumber(widths, static_cast<HPDF_INT32>(rune)) != HPDF_OK ||
          HPDF_Array_Add(widths, run) != HPDF_OK) {
        return core::fail("Schrift: Breitentabelle (W) nicht angelegt");
      }
    }
    if (HPDF_Array_AddNumber(run, HPDF_TTFontDef_GetGidWidth(def, gid)) != HPDF_OK) {
      return core::fail("Schrift: Breitentabelle (W) nicht angelegt");
    }
    previous = rune;
  }
  HPDF_Dict_RemoveElement(cid, "W");
  if (HPDF_Dict_Add(cid, "W", widths) != HPDF_OK)
    return core::fail("Schrift: Breitentabelle (W) nicht angelegt");

  // CIDToGIDMap: two bytes for every character up to the last one used.
  std::string map(glyphs.empty() ? 2 : 2 * (std::size_t{glyphs.back().first} + 1), '\0');
  for (const auto& [rune, gid] : glyphs) {
    map[2 * rune] = static_cast<char>(gid >> 8);
    map[2 * rune + 1] = static_cast<char>(gid & 0xFF);
  }
  if (!replaceStream(attr->map_stream, map))
    return core::fail("Schrift: Glyphentabelle (CIDToGIDMap) nicht geschrieben");

  // ToUnicode: libharu writes the UTF-8 encoder's own CID map there, which
  // readers reject ("begincidrange" has no place in it). With this encoder
  // a character's CID is its code point, so the map says just that.
  if (!attr->cmap_stream) return core::fail("Schrift ohne ToUnicode");
  if (!replaceStream(attr->cmap_stream, toUnicode(glyphs))) {
    return core::fail("Schrift: ToUnicode-Tabelle nicht geschrieben");
  }
  return {};
}

core::Result<FontFiles> locateFonts(const std::string& directory) {
  namespace fs = std::filesystem;
  FontFiles fonts{.Regular = (fs::path(directory) / "DejaVuSans.ttf").string(),
                  .Bold = (fs::path(directory) / "DejaVuSans-Bold.ttf").string(),
                  .Oblique = (fs::path(directory) / "DejaVuSans-Oblique.ttf").string(),
                  .Mono = (fs::path(directory) / "DejaVuSansMono.ttf").string()};
  for (const std::string* file : {&fonts.Regular, &fonts.Bold, &fonts.Oblique, &fonts.Mono}) {
    if (!std::ifstream(*file, std::ios::binary).good()) {
      return core::fail("dossier: Schriftdatei " + *file +
                        " fehlt oder ist nicht lesbar (Paket fonts-dejavu-core)");
    }
  }
  return fonts;
}

const core::Result<FontFiles>& systemFonts() {
  static const core::Result<FontFiles> fonts = locateFonts(kFontDirectory);
  return fonts;
}

}  // namespace postwach::dossier
