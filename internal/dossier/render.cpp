// Laying out the dossier on A4 pages with libharu. Positions are kept in
// millimetres from the top-left corner and converted to PDF points.
#include <hpdf.h>
#include <hpdf_catalog.h>
#include <hpdf_doc.h>
#include <hpdf_namedict.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>

#include "core/embedded.h"
#include "core/quote.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "dossier/dossier.h"

namespace postwach::dossier {

// Generated from assets/ by the build.
std::span<const core::EmbeddedFile> embeddedFiles();

namespace {

constexpr double kPageWidth = 210, kPageHeight = 297;
constexpr double kMargin = 10, kBreakMargin = 20, kCellPadding = 1, kLineHeight = 5;
constexpr double kContentWidth = kPageWidth - 2 * kMargin;

double points(double mm) { return mm * 72.0 / 25.4; }

const char* yesNo(bool value) { return value ? "ja" : "nein"; }

// The document and its cursor; libharu's first error is kept and checked
// once at the end.
class Layout {
 public:
  explicit Layout(Translator translate) : translate_(std::move(translate)) {
    pdf_ = HPDF_New(onError, this);
    if (!pdf_) {
      error_ = "libharu: no document";
      return;
    }
    HPDF_SetCompressionMode(pdf_, HPDF_COMP_ALL);
    regular_ = HPDF_GetFont(pdf_, "Helvetica", "WinAnsiEncoding");
    bold_ = HPDF_GetFont(pdf_, "Helvetica-Bold", "WinAnsiEncoding");
    italic_ = HPDF_GetFont(pdf_, "Helvetica-Oblique", "WinAnsiEncoding");
  }
  ~Layout() {
    if (pdf_) HPDF_Free(pdf_);
  }

  HPDF_Doc doc() const { return pdf_; }
  const std::string& error() const { return error_; }

  void title(const std::string& text) {
    if (pdf_) HPDF_SetInfoAttr(pdf_, HPDF_INFO_TITLE, translate_(text).c_str());
  }
  void addPage() {
    if (!pdf_) return;
    page_ = HPDF_AddPage(pdf_);
    HPDF_Page_SetSize(page_, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
    y_ = kMargin;
    applyFont();
  }
  void font(HPDF_Font which, double size) {
    current_ = which;
    size_ = size;
    applyFont();
  }
  HPDF_Font regular() const { return regular_; }
  HPDF_Font bold() const { return bold_; }
  HPDF_Font italic() const { return italic_; }

  // A full-width single-line cell; the text is not wrapped.
  void cell(double height, const std::string& text) { placeLine(height, translate_(text)); }

  // A wrapping block with 5 mm lines, broken at spaces by the font's widths.
  void block(const std::string& text) {
    std::string bytes = translate_(text);
    const double width = kContentWidth - 2 * kCellPadding;
    std::size_t start = 0;
    while (start <= bytes.size()) {
      std::size_t newline = bytes.find('\n', start);
      std::string paragraph = bytes.substr(start, newline == std::string::npos ? std::string::npos : newline - start);
      if (!paragraph.empty() && paragraph.back() == '\r') paragraph.pop_back();
      wrap(paragraph, width);
      if (newline == std::string::npos) break;
      start = newline + 1;
    }
  }

  void space(double mm) { y_ += mm; }

 private:
  static void onError(HPDF_STATUS code, HPDF_STATUS detail, void* user) {
    auto* self = static_cast<Layout*>(user);
    if (self->error_.empty()) {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "libharu error 0x%04X (detail %u)",
                    static_cast<unsigned>(code), static_cast<unsigned>(detail));
      self->error_ = buffer;
    }
  }

  void applyFont() {
    if (page_ && current_) HPDF_Page_SetFontAndSize(page_, current_, static_cast<HPDF_REAL>(size_));
  }

  double textWidth(const std::string& bytes) const {
    if (!page_) return 0;
    return HPDF_Page_TextWidth(page_, bytes.c_str()) * 25.4 / 72.0;
  }

  void wrap(const std::string& text, double width) {
    if (text.empty()) return placeLine(kLineHeight, "");
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = pos, lastSpace = std::string::npos;
      while (end < text.size() && textWidth(text.substr(pos, end - pos + 1)) <= width) {
        if (text[end] == ' ') lastSpace = end;
        ++end;
      }
      if (end < text.size()) {
        if (lastSpace != std::string::npos) end = lastSpace;  // break at the last space
        else if (end == pos) end = pos + 1;                   // at least one character
      }
      placeLine(kLineHeight, text.substr(pos, end - pos));
      pos = end;
      if (pos < text.size() && text[pos] == ' ' && lastSpace == pos) ++pos;
    }
  }

  // One line of `height` at the cursor, with an automatic page break.
  void placeLine(double height, const std::string& bytes) {
    if (!page_) return;
    if (y_ + height > kPageHeight - kBreakMargin) addPage();
    if (!bytes.empty()) {
      double sizeMM = size_ * 25.4 / 72.0;
      double baseline = y_ + height / 2 + 0.3 * sizeMM;
      HPDF_Page_BeginText(page_);
      HPDF_Page_TextOut(page_, static_cast<HPDF_REAL>(points(kMargin + kCellPadding)),
                        static_cast<HPDF_REAL>(points(kPageHeight - baseline)), bytes.c_str());
      HPDF_Page_EndText(page_);
    }
    y_ += height;
  }

  Translator translate_;
  HPDF_Doc pdf_ = nullptr;
  HPDF_Page page_ = nullptr;
  HPDF_Font regular_ = nullptr, bold_ = nullptr, italic_ = nullptr, current_ = nullptr;
  double size_ = 10;
  double y_ = kMargin;
  std::string error_;
};

// Attaches bytes as an embedded file under the given name. libharu reads
// attachments from disk, so they pass through a private temporary file.
void attach(HPDF_Doc pdf, const std::string& name, const std::string& bytes,
            const std::filesystem::path& dir) {
  std::filesystem::path file = dir / name;
  std::ofstream(file, std::ios::binary) << bytes;
  HPDF_EmbeddedFile embedded = HPDF_AttachFile(pdf, file.c_str());
  if (!embedded) return;
  // libharu names the attachment by the path it read: rename it in its
  // Filespec dictionary and in the document's EmbeddedFiles name tree.
  HPDF_Dict_AddName(embedded, "Type", "Filespec");
  HPDF_Dict_Add(embedded, "F", HPDF_String_New(pdf->mmgr, name.c_str(), nullptr));
  HPDF_Dict_Add(embedded, "UF", HPDF_String_New(pdf->mmgr, name.c_str(), nullptr));
  HPDF_NameDict names = HPDF_Catalog_GetNames(pdf->catalog);
  HPDF_NameTree tree = names ? HPDF_NameDict_GetNameTree(names, HPDF_NAME_EMBEDDED_FILES) : nullptr;
  auto* keys = tree ? static_cast<HPDF_Array>(HPDF_Dict_GetItem(tree, "Names", HPDF_OCLASS_ARRAY))
                    : nullptr;
  for (HPDF_UINT i = 0; keys && i < keys->list->count; i += 2) {
    auto* key = static_cast<HPDF_String>(HPDF_Array_GetItem(keys, i, HPDF_OCLASS_STRING));
    if (key && file.string() == reinterpret_cast<const char*>(key->value)) {
      HPDF_String_SetValue(key, name.c_str());
    }
  }
}

void heading(Layout& l, const std::string& text) {
  l.font(l.bold(), 12);
  l.cell(8, text);
  l.font(l.regular(), 10);
}

}  // namespace

core::Result<Translator> unicodeTranslator() {
  std::string_view map;
  for (const core::EmbeddedFile& f : embeddedFiles()) {
    if (f.path == "assets/cp1252.map") map = f.data;
  }
  if (map.empty()) return core::fail("dossier: unicode translator: assets/cp1252.map fehlt");
  std::array<std::pair<char32_t, char>, 128> table{};
  std::size_t count = 0;
  std::string_view lastLine;
  bool lastValid = false;
  while (!map.empty()) {
    std::size_t end = map.find('\n');
    std::string_view line = map.substr(0, end);
    map.remove_prefix(end == std::string_view::npos ? map.size() : end + 1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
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
    return core::fail("dossier: unicode translator: malformed line \"" + std::string(lastLine) + "\"");
  }
  return Translator([table, count](std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
      core::DecodedRune r = core::decodeRune(text, i);
      i += r.size;
      if (r.valid && r.rune < 0x80) {
        out.push_back(static_cast<char>(r.rune));
        continue;
      }
      char mapped = '.';
      for (std::size_t k = 0; r.valid && k < count; ++k) {
        if (table[k].first == r.rune) mapped = table[k].second;
      }
      out.push_back(mapped);
    }
    return out;
  });
}

core::Status Render(std::ostream& out, const DossierContent& c) {
  auto translator = unicodeTranslator();
  if (!translator) return std::unexpected(std::move(translator.error()));
  Layout l(*translator);
  l.title(c.Title);
  l.addPage();
  l.font(l.bold(), 16);
  l.cell(10, c.Title);
  l.font(l.regular(), 10);
  l.cell(6, "Erzeugt am " + core::formatTime(c.GeneratedAt, "%d.%m.%Y %H:%M %Z", false));
  l.space(4);
  heading(l, "Beitrag");
  l.cell(6, "Plattform: " + c.Platform + "   Typ: " + c.PostType);
  l.cell(6, "Eingereicht am: " + core::formatTime(c.SubmittedAt, "%d.%m.%Y %H:%M", false));
  l.block("Caption: " + c.Caption);
  l.space(2);
  heading(l, "Kennzeichnung");
  l.cell(6, std::string("Vorhanden: ") + yesNo(c.DisclosurePresent) + "   Wortlaut: " +
                core::quote(c.DisclosureWording) + "   Vor Kürzung sichtbar: " +
                yesNo(c.DisclosureBeforeCut));
  l.space(2);
  heading(l, "Findings");
  if (c.Findings.empty()) l.cell(6, "Keine Findings.");
  for (const FindingRow& f : c.Findings) {
    l.font(l.bold(), 10);
    l.cell(6, f.RuleID + " v" + std::to_string(f.Version) + " — " + f.Title + " (" + f.Severity + ")");
    l.font(l.regular(), 10);
    l.block("Korrektur: " + f.Fix);
    if (!f.Sources.empty()) {
      std::string sources;
      for (const std::string& s : f.Sources) sources += (sources.empty() ? "" : "; ") + s;
      l.block("Fundstellen: " + sources);
    }
    l.space(1);
  }
  l.space(2);
  heading(l, "Verantwortungsmatrix");
  if (c.Participants.empty()) l.cell(6, "Keine Beteiligten hinterlegt.");
  for (const ParticipantRow& p : c.Participants) {
    l.cell(6, p.Role + ": " + p.Name + " (vorgegeben: " + yesNo(p.Vorgegeben) +
                  ", freigegeben: " + yesNo(p.Freigegeben) + ")");
  }
  l.space(2);
  heading(l, "Beweiskette");
  l.cell(6, c.AssetSHA256Hex.empty() ? "Asset-Hash: kein Asset hinterlegt (reine Caption-Prüfung)"
                                     : "Asset-Hash (SHA-256): " + c.AssetSHA256Hex);
  l.cell(6, "Metadaten-Hash (SHA-256): " + c.MetadataSHA256Hex);
  l.cell(6, "RFC-3161-Zeitstempel: " + core::formatTime(c.TimestampedAt, "%d.%m.%Y %H:%M:%S UTC", true));
  l.space(4);
  l.font(l.italic(), 8);
  l.block(c.Disclaimer);

  // The evidence itself travels with the dossier.
  std::filesystem::path dir;
  if (l.doc() && (!c.MetadataJSON.empty() || !c.TimestampToken.empty())) {
    std::string pattern = (std::filesystem::temp_directory_path() / "postwach-dossier-XXXXXX").string();
    if (char* made = ::mkdtemp(pattern.data())) {
      dir = made;
      if (!c.MetadataJSON.empty()) attach(l.doc(), "metadatum.json", c.MetadataJSON, dir);
      if (!c.TimestampToken.empty()) attach(l.doc(), "zeitstempel.tsr", c.TimestampToken, dir);
    } else {
      return core::fail("dossier: pdf aufbauen: kein temporäres Verzeichnis für die Anhänge");
    }
  }
  auto cleanup = [&] {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  };
  if (!l.error().empty()) {
    cleanup();
    return core::wrapped("dossier: pdf aufbauen: ", core::Error(l.error()));
  }
  if (HPDF_SaveToStream(l.doc()) != HPDF_OK) {
    cleanup();
    return core::wrapped("dossier: pdf schreiben: ", core::Error(l.error()));
  }
  cleanup();
  HPDF_ResetStream(l.doc());
  std::array<HPDF_BYTE, 65536> buffer;
  while (true) {
    HPDF_UINT32 size = buffer.size();
    HPDF_STATUS status = HPDF_ReadFromStream(l.doc(), buffer.data(), &size);
    out.write(reinterpret_cast<const char*>(buffer.data()), size);
    if (status == HPDF_STREAM_EOF) break;
    if (status != HPDF_OK) return core::wrapped("dossier: pdf schreiben: ", core::Error(l.error()));
  }
  if (!out) return core::wrapped("dossier: pdf schreiben: ", core::Error("write failed"));
  return {};
}

}  // namespace postwach::dossier
