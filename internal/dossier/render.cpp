// Laying out the dossier on A4 pages with libharu. Positions are kept in
// millimetres from the top-left corner and converted to PDF points.
#include <hpdf.h>
#include <hpdf_catalog.h>
#include <hpdf_doc.h>
#include <hpdf_namedict.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <span>
#include <tuple>

#include "core/embedded.h"
#include "core/hex.h"
#include "core/quote.h"
#include "core/sha256.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "dossier/dossier.h"
#include "evidence/evidence.h"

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

// The document's EmbeddedFiles name tree, made on first use.
HPDF_NameTree embeddedFilesTree(HPDF_Doc pdf) {
  HPDF_NameDict names = HPDF_Catalog_GetNames(pdf->catalog);
  if (!names) {
    names = HPDF_NameDict_New(pdf->mmgr, pdf->xref);
    if (!names || HPDF_Catalog_SetNames(pdf->catalog, names) != HPDF_OK) return nullptr;
  }
  HPDF_NameTree tree = HPDF_NameDict_GetNameTree(names, HPDF_NAME_EMBEDDED_FILES);
  if (!tree) {
    tree = HPDF_NameTree_New(pdf->mmgr, pdf->xref);
    if (!tree || HPDF_NameDict_SetNameTree(names, HPDF_NAME_EMBEDDED_FILES, tree) != HPDF_OK) {
      return nullptr;
    }
  }
  return tree;
}

// Attaches bytes as an embedded file named `name` and returns the stream
// that holds them. libharu's own HPDF_AttachFile reads from a path, so the
// Filespec dictionary and its stream are built here from libharu's objects,
// in memory.
core::Result<HPDF_Stream> attach(HPDF_Doc pdf, const char* name, std::string_view bytes) {
  auto failed = [name] {
    return core::fail(std::string("anhang ") + name + ": libharu konnte ihn nicht anlegen");
  };
  HPDF_NameTree tree = embeddedFilesTree(pdf);
  HPDF_Dict file = HPDF_DictStream_New(pdf->mmgr, pdf->xref);
  if (!tree || !file) return failed();
  file->filter = HPDF_STREAM_FILTER_FLATE_DECODE;
  HPDF_Dict params = HPDF_Dict_New(pdf->mmgr);
  if (HPDF_Dict_AddName(file, "Type", "EmbeddedFile") != HPDF_OK || !params ||
      HPDF_Dict_AddNumber(params, "Size", static_cast<HPDF_INT32>(bytes.size())) != HPDF_OK ||
      HPDF_Dict_Add(file, "Params", params) != HPDF_OK ||
      HPDF_Stream_Write(file->stream, reinterpret_cast<const HPDF_BYTE*>(bytes.data()),
                        static_cast<HPDF_UINT>(bytes.size())) != HPDF_OK) {
    return failed();
  }
  HPDF_Dict spec = HPDF_Dict_New(pdf->mmgr);
  if (!spec || HPDF_Xref_Add(pdf->xref, spec) != HPDF_OK) return failed();
  HPDF_Dict streams = HPDF_Dict_New(pdf->mmgr);
  if (HPDF_Dict_AddName(spec, "Type", "Filespec") != HPDF_OK ||
      HPDF_Dict_Add(spec, "F", HPDF_String_New(pdf->mmgr, name, nullptr)) != HPDF_OK ||
      HPDF_Dict_Add(spec, "UF", HPDF_String_New(pdf->mmgr, name, nullptr)) != HPDF_OK || !streams ||
      HPDF_Dict_Add(spec, "EF", streams) != HPDF_OK ||
      HPDF_Dict_Add(streams, "F", file) != HPDF_OK ||
      HPDF_NameTree_Add(tree, HPDF_String_New(pdf->mmgr, name, nullptr), spec) != HPDF_OK) {
    return failed();
  }
  return file->stream;
}

// What an attachment's stream holds, read from libharu's memory buffers.
std::string attachedBytes(HPDF_Stream stream) {
  std::string out;
  HPDF_UINT count = HPDF_MemStream_GetBufCount(stream);
  for (HPDF_UINT i = 0; i < count; ++i) {
    HPDF_UINT length = 0;
    const HPDF_BYTE* data = HPDF_MemStream_GetBufPtr(stream, i, &length);
    if (data) out.append(reinterpret_cast<const char*>(data), length);
  }
  return out;
}

// The dossier proves something only when its attachments hold what the page
// prints: the metadata that hashes to the printed hash, and a token for
// exactly that hash.
core::Status checkAttachments(const DossierContent& c, std::string_view json,
                              std::string_view token) {
  if (json.empty()) return core::fail("metadatum.json fehlt");
  if (token.empty()) return core::fail("zeitstempel.tsr fehlt");
  if (std::string hash = core::sha256Hex(json); hash != c.MetadataSHA256Hex) {
    return core::fail("metadatum.json hat SHA-256 " + hash + ", gedruckt ist " +
                      c.MetadataSHA256Hex);
  }
  auto parsed = evidence::parseToken(token);
  if (!parsed) return core::wrapped("zeitstempel.tsr: ", std::move(parsed.error()));
  if (std::string stamped = core::hexLower(parsed->hashedMessage);
      parsed->hashAlgorithm != "SHA256" || stamped != c.MetadataSHA256Hex) {
    return core::fail("zeitstempel.tsr stempelt " + parsed->hashAlgorithm + " " + stamped +
                      ", gedruckt ist " + c.MetadataSHA256Hex);
  }
  return {};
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

  if (!l.error().empty()) return core::wrapped("dossier: pdf aufbauen: ", core::Error(l.error()));

  // The evidence itself travels with the dossier; what was attached is read
  // back and checked before any byte goes out.
  std::string json, token;
  for (auto [name, bytes, readBack] :
       {std::tuple{"metadatum.json", std::string_view(c.MetadataJSON), &json},
        std::tuple{"zeitstempel.tsr", std::string_view(c.TimestampToken), &token}}) {
    if (bytes.empty()) continue;
    auto stream = attach(l.doc(), name, bytes);
    if (!stream) return core::wrapped("dossier: pdf aufbauen: ", std::move(stream.error()));
    *readBack = attachedBytes(*stream);
  }
  if (auto checked = checkAttachments(c, json, token); !checked) {
    return core::wrapped("dossier: anhänge prüfen: ", std::move(checked.error()));
  }
  if (HPDF_SaveToStream(l.doc()) != HPDF_OK) {
    return core::wrapped("dossier: pdf schreiben: ", core::Error(l.error()));
  }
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
