// Laying out the dossier on A4 pages with libharu. Positions are kept in
// millimetres from the top-left corner and converted to PDF points.
#include <hpdf.h>
#include <hpdf_catalog.h>
#include <hpdf_doc.h>
#include <hpdf_font.h>
#include <hpdf_fontdef.h>
#include <hpdf_namedict.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "core/hex.h"
#include "core/quote.h"
#include "core/sha256.h"
#include "core/timefmt.h"
#include "dossier/dossier.h"
#include "dossier/fonts.h"
#include "dossier/image.h"
#include "evidence/evidence.h"
#include "rules/facts.h"

namespace postwach::dossier {
namespace {

constexpr double kPageWidth = 210, kPageHeight = 297;
constexpr double kMargin = 10, kBreakMargin = 20, kCellPadding = 1, kLineHeight = 5;
constexpr double kContentWidth = kPageWidth - 2 * kMargin;
// The footer sits in the bottom margin, below where pages break.
constexpr double kFooterBaseline = kPageHeight - 12, kFooterRule = kPageHeight - 16;
// The crop around a label recognised in the still image: at most this high.
constexpr double kLabelCropHeight = 30;
// The still image fits a column of the full width and at most this height.
constexpr double kImageMaxHeight = 110;
// A heading stays on the page only with this much of its content below it.
constexpr double kHeadingKeep = 2 * 6;
// The legend of the markers a page shows sits at the foot of its text area:
// a gap, a title line and one line for each character.
constexpr double kLegendGap = 2, kLegendLine = 3.5, kLegendSize = 8;

double points(double mm) { return mm * 72.0 / 25.4; }

const char* yesNo(bool value) { return value ? "ja" : "nein"; }

std::string printed(const rules::ChoiceFact& fact, const rules::Facts& facts) {
  return std::string(core::toText(facts.*fact.value));
}
std::string printed(const rules::TextFact& fact, const rules::Facts& facts) {
  return core::quote(facts.*fact.value);
}
std::string printed(const rules::NumberFact& fact, const rules::Facts& facts) {
  return std::to_string(facts.*fact.value);
}
std::string printed(const rules::FlagFact& fact, const rules::Facts& facts) {
  return yesNo(facts.*fact.value);
}

// The facts the table gives a label, on one line: "Vorhanden: ja   Wortlaut: …".
std::string listedFacts(const rules::Facts& facts) {
  std::string line;
  for (const rules::FactField& field : rules::kFactFields) {
    if (field.label.empty()) continue;
    if (!line.empty()) line += "   ";
    line += field.label;
    line += ": ";
    line += std::visit([&](const auto& fact) { return printed(fact, facts); }, field.access);
  }
  return line;
}

// Every time on the dossier is in the server's local zone and names it.
std::string minuteTime(std::chrono::system_clock::time_point t) {
  return core::formatTime(t, "%d.%m.%Y %H:%M %Z", false);
}
std::string secondTime(std::chrono::system_clock::time_point t) {
  return core::formatTime(t, "%d.%m.%Y %H:%M:%S %Z", false);
}

// Why libharu refused an image, for a reader.
std::string imageFailure(HPDF_STATUS code) {
  const char* what = "libharu konnte das Bild nicht laden";
  switch (code) {
    case HPDF_INVALID_JPEG_DATA: what = "JPEG-Daten ungültig"; break;
    case HPDF_UNSUPPORTED_JPEG_FORMAT: what = "JPEG-Variante wird nicht unterstützt"; break;
    case HPDF_STREAM_EOF: what = "Bilddatei endet vorzeitig"; break;
    case HPDF_INVALID_PNG_IMAGE: what = "PNG ungültig"; break;
    case HPDF_LIBPNG_ERROR: what = "PNG nicht lesbar"; break;
    case HPDF_FAILD_TO_ALLOC_MEM: what = "zu wenig Speicher für das Bild"; break;
    default: break;
  }
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%s (libharu-Fehler 0x%04X)", what,
                static_cast<unsigned>(code));
  return buffer;
}

// libharu's JPEG loader makes its image object before it reads the header,
// so a header it refuses would leave a stray object behind. The header is
// therefore read in a throw-away document first; 0 when it is accepted.
HPDF_STATUS probeJpeg(std::string_view bytes) {
  HPDF_STATUS code = HPDF_OK;
  HPDF_Doc scratch = HPDF_New(
      [](HPDF_STATUS error, HPDF_STATUS, void* user) {
        auto* first = static_cast<HPDF_STATUS*>(user);
        if (*first == HPDF_OK) *first = error;
      },
      &code);
  if (!scratch) return HPDF_FAILD_TO_ALLOC_MEM;
  HPDF_Image image = HPDF_LoadJpegImageFromMem(
      scratch, reinterpret_cast<const HPDF_BYTE*>(bytes.data()), static_cast<HPDF_UINT>(bytes.size()));
  if (code == HPDF_OK && (!image || HPDF_Image_GetWidth(image) == 0 ||
                          HPDF_Image_GetHeight(image) == 0)) {
    code = HPDF_INVALID_JPEG_DATA;
  }
  HPDF_Free(scratch);
  return code;
}

struct LoadedImage {
  HPDF_Image image = nullptr;
  double width = 0, height = 0;  // on the page, in mm
  std::string problem;
};

// The document and its cursor; libharu's first error is kept and checked
// once at the end.
class Layout {
 public:
  explicit Layout(const FontFiles& fonts) {
    pdf_ = HPDF_New(onError, this);
    if (!pdf_) {
      error_ = "libharu: no document";
      return;
    }
    HPDF_SetCompressionMode(pdf_, HPDF_COMP_ALL);
    HPDF_UseUTFEncodings(pdf_);
    regular_ = loadFont(fonts.Regular, 0);
    bold_ = loadFont(fonts.Bold, 1);
    italic_ = loadFont(fonts.Oblique, 2);
    mono_ = loadFont(fonts.Mono, 3);
  }
  ~Layout() {
    if (pdf_) HPDF_Free(pdf_);
  }

  HPDF_Doc doc() const { return pdf_; }
  const std::string& error() const { return error_; }

  // The title is plain ASCII: the document information is not in the font's encoding.
  void title(const std::string& text) {
    if (pdf_) HPDF_SetInfoAttr(pdf_, HPDF_INFO_TITLE, text.c_str());
  }
  void addPage() {
    if (!pdf_) return;
    page_ = HPDF_AddPage(pdf_);
    HPDF_Page_SetSize(page_, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
    pages_.push_back(page_);
    legends_.emplace_back();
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
  HPDF_Font mono() const { return mono_; }

  // A full-width line of `height`; text wider than the line goes on in
  // further lines of the same height rather than off the page.
  void cell(double height, const std::string& text) {
    PrintableText line = printable(text, glyphs(current_));
    wrap(line, 0, line.Text.size(), kContentWidth - 2 * kCellPadding, height);
  }

  // A wrapping block with 5 mm lines, broken at spaces by the font's widths.
  void block(const std::string& text) {
    PrintableText p = printable(text, glyphs(current_));
    const double width = kContentWidth - 2 * kCellPadding;
    std::size_t start = 0;
    while (start <= p.Text.size()) {
      std::size_t newline = p.Text.find('\n', start);
      std::size_t end = newline == std::string::npos ? p.Text.size() : newline;
      wrap(p, start, end > start && p.Text[end - 1] == '\r' ? end - 1 : end, width, kLineHeight);
      if (newline == std::string::npos) break;
      start = newline + 1;
    }
  }

  void space(double mm) { y_ += mm; }

  // Starts a new page unless `mm` more fit on this one.
  void keep(double mm) {
    if (page_ && y_ + mm > bottom(legends_.back().size())) addPage();
  }

  // Loads an image with libharu and fits it into the column. A refused
  // image comes back with a reason and leaves the document as it was.
  LoadedImage loadImage(std::string_view bytes, ImageFormat format,
                        double maxHeight = kImageMaxHeight) {
    LoadedImage loaded;
    if (!pdf_ || !error_.empty()) {
      loaded.problem = "das Dokument ist bereits fehlerhaft";
      return loaded;
    }
    if (format == ImageFormat::Jpeg) {
      if (HPDF_STATUS code = probeJpeg(bytes); code != HPDF_OK) {
        loaded.problem = imageFailure(code);
        return loaded;
      }
    }
    imageError_ = HPDF_OK;
    loadingImage_ = true;
    const auto* data = reinterpret_cast<const HPDF_BYTE*>(bytes.data());
    const auto size = static_cast<HPDF_UINT>(bytes.size());
    loaded.image = format == ImageFormat::Png ? HPDF_LoadPngImageFromMem(pdf_, data, size)
                                              : HPDF_LoadJpegImageFromMem(pdf_, data, size);
    loadingImage_ = false;
    double pixelsWide = loaded.image ? HPDF_Image_GetWidth(loaded.image) : 0;
    double pixelsHigh = loaded.image ? HPDF_Image_GetHeight(loaded.image) : 0;
    if (!loaded.image || imageError_ != HPDF_OK || pixelsWide <= 0 || pixelsHigh <= 0) {
      HPDF_ResetError(pdf_);
      loaded.problem = imageFailure(imageError_ != HPDF_OK ? imageError_ : HPDF_INVALID_IMAGE);
      loaded.image = nullptr;
      return loaded;
    }
    const double columnWidth = kContentWidth - 2 * kCellPadding;
    double scale = std::min(columnWidth / pixelsWide, maxHeight / pixelsHigh);
    loaded.width = pixelsWide * scale;
    loaded.height = pixelsHigh * scale;
    return loaded;
  }

  // Draws a loaded image at the cursor, on a new page when it does not fit.
  void drawImage(const LoadedImage& loaded) {
    if (!page_ || !loaded.image) return;
    keep(loaded.height);
    HPDF_Page_DrawImage(page_, loaded.image, static_cast<HPDF_REAL>(points(kMargin + kCellPadding)),
                        static_cast<HPDF_REAL>(points(kPageHeight - y_ - loaded.height)),
                        static_cast<HPDF_REAL>(points(loaded.width)),
                        static_cast<HPDF_REAL>(points(loaded.height)));
    y_ += loaded.height;
  }

  // The same footer on every page: `left` at the left margin and "Seite X
  // von Y" at the right, below a thin rule; above it the page's legend.
  void footers(const std::string& left) {
    const std::string leftBytes = printable(left, glyphs(regular_)).Text;
    const std::size_t total = pages_.size();
    for (std::size_t i = 0; i < total; ++i) {
      HPDF_Page page = pages_[i];
      legend(page, legends_[i]);
      const std::string right = "Seite " + std::to_string(i + 1) + " von " + std::to_string(total);
      HPDF_Page_SetLineWidth(page, 0.3f);
      HPDF_Page_MoveTo(page, static_cast<HPDF_REAL>(points(kMargin)),
                       static_cast<HPDF_REAL>(points(kPageHeight - kFooterRule)));
      HPDF_Page_LineTo(page, static_cast<HPDF_REAL>(points(kPageWidth - kMargin)),
                       static_cast<HPDF_REAL>(points(kPageHeight - kFooterRule)));
      HPDF_Page_Stroke(page);
      HPDF_Page_SetFontAndSize(page, regular_, 8);
      const double rightWidth = HPDF_Page_TextWidth(page, right.c_str()) * 25.4 / 72.0;
      draw(page, regular_, kMargin + kCellPadding, kFooterBaseline, leftBytes);
      draw(page, regular_, kPageWidth - kMargin - kCellPadding - rightWidth, kFooterBaseline,
           right);
    }
  }

  // After the last text: each font keeps the widths and glyph map of the
  // characters drawn in it only.
  void finish() {
    for (const auto& [font, runes] : used_) {
      if (auto kept = keepOnlyUsed(font, runes); !kept && error_.empty())
        error_ = kept.error().message();
    }
  }

 private:
  static void onError(HPDF_STATUS code, HPDF_STATUS detail, void* user) {
    auto* self = static_cast<Layout*>(user);
    if (self->loadingImage_) {
      // An image libharu cannot read is reported on the page, not fatal.
      if (self->imageError_ == HPDF_OK) self->imageError_ = code;
      return;
    }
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

  // An embedded TrueType font with libharu's UTF-8 encoding; a file that
  // cannot be loaded is named in the error.
  HPDF_Font loadFont(const std::string& file, int index) {
    if (!error_.empty()) return nullptr;
    auto font = embedFont(pdf_, file, index);
    if (!font) {
      error_ = font.error().message();
      return nullptr;
    }
    return *font;
  }

  // Text drawn in `font` at the left margin or at x, at the baseline y (mm
  // from the top); what is drawn is recorded for finish().
  void draw(HPDF_Page page, HPDF_Font font, double x, double y, const std::string& bytes) {
    std::set<char32_t>& runes = used_[font];
    for (std::size_t i = 0; i < bytes.size();) {
      const std::size_t length = characterLength(bytes, i);
      char32_t rune =
          static_cast<unsigned char>(bytes[i]) & (length == 1 ? 0x7F : 0xFF >> (length + 1));
      for (std::size_t k = 1; k < length; ++k) rune = rune << 6 | (bytes[i + k] & 0x3F);
      runes.insert(rune);
      i += length;
    }
    HPDF_Page_BeginText(page);
    HPDF_Page_TextOut(page, static_cast<HPDF_REAL>(points(x)),
                      static_cast<HPDF_REAL>(points(kPageHeight - y)), bytes.c_str());
    HPDF_Page_EndText(page);
  }

  // Whether `font` shows `rune`, by the font's own character map. libharu
  // reads only the map of the Basic Multilingual Plane and prints every
  // character beyond it as a space, so those are never shown.
  static std::function<bool(char32_t)> glyphs(HPDF_Font font) {
    HPDF_FontDef def = font ? static_cast<HPDF_FontAttr>(font->attr)->fontdef : nullptr;
    return [def](char32_t rune) {
      return def && rune <= 0xFFFF &&
             HPDF_TTFontDef_GetGlyphid(def, static_cast<HPDF_UINT16>(rune)) != 0;
    };
  }

  // The width of UTF-8 text in `font` at `size`, in mm.
  static double textWidth(HPDF_Font font, double size, std::string_view bytes) {
    if (!font || bytes.empty()) return 0;
    HPDF_TextWidth width =
        HPDF_Font_TextWidth(font, reinterpret_cast<const HPDF_BYTE*>(bytes.data()),
                            static_cast<HPDF_UINT>(bytes.size()));
    return width.width * size / 1000 * 25.4 / 72.0;
  }

  // The length of the UTF-8 character that starts at `text[i]`.
  static std::size_t characterLength(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80    ? 1
                         : lead >= 0xF0 ? 4
                         : lead >= 0xE0 ? 3
                         : lead >= 0xC0 ? 2
                                        : 1;
    return std::min(length, text.size() - i);
  }

  // Lays out text[begin, end) in lines of `lineHeight` and at most `width`, broken at the
  // last space that fits. A word longer than a line is broken between two
  // characters, never inside one or inside a marker.
  void wrap(const PrintableText& p, std::size_t begin, std::size_t end, double width,
            double lineHeight) {
    if (begin == end) return placeLine(lineHeight, p, begin, end);
    const std::string_view text = p.Text;
    std::size_t pos = begin;
    while (pos < end) {
      std::size_t i = pos, lastSpace = std::string::npos;
      double used = 0;
      while (i < end) {
        const std::size_t length = characterLength(text, i);
        const double w = textWidth(current_, size_, text.substr(i, length));
        if (used + w > width && i > pos) break;
        used += w;
        if (text[i] == ' ') lastSpace = i;
        i += length;
      }
      std::size_t lineEnd = i, next = i;
      if (i < end) {
        if (lastSpace != std::string::npos && lastSpace > pos) {
          lineEnd = lastSpace;
          next = lastSpace + 1;
        } else {
          for (const Mark& m : p.Marks) {
            if (m.Offset > pos && m.Offset < i && i < m.Offset + m.Length)
              lineEnd = next = m.Offset;
          }
        }
      }
      placeLine(lineHeight, p, pos, lineEnd);
      pos = next;
    }
  }

  static bool listed(const std::vector<char32_t>& runes, char32_t rune) {
    return std::ranges::find(runes, rune) != runes.end();
  }

  // Where the text of a page whose legend explains `characters` ends.
  static double bottom(std::size_t characters) {
    const double legend = characters == 0 ? 0 : kLegendGap + (characters + 1) * kLegendLine;
    return kPageHeight - kBreakMargin - legend;
  }

  // Line p.Text[begin, end) of `height` at the cursor, with an automatic
  // page break. A line with markers goes to the next page unless it fits
  // above the legend that explains them.
  void placeLine(double height, const PrintableText& p, std::size_t begin, std::size_t end) {
    if (!page_) return;
    auto added = [&] {
      std::vector<char32_t> runes;
      for (const Mark& m : p.Marks) {
        if (m.Offset >= begin && m.Offset < end && !listed(legends_.back(), m.Rune) &&
            !listed(runes, m.Rune)) {
          runes.push_back(m.Rune);
        }
      }
      return runes;
    };
    std::vector<char32_t> runes = added();
    if (y_ + height > bottom(legends_.back().size() + runes.size()) && y_ > kMargin) {
      addPage();
      runes = added();
    }
    legends_.back().insert(legends_.back().end(), runes.begin(), runes.end());
    if (begin < end) {
      double sizeMM = size_ * 25.4 / 72.0;
      double baseline = y_ + height / 2 + 0.3 * sizeMM;
      draw(page_, current_, kMargin + kCellPadding, baseline, p.Text.substr(begin, end - begin));
    }
    y_ += height;
  }

  // The characters shown as markers on `page`, with their Unicode names,
  // in the space placeLine kept free above the footer.
  void legend(HPDF_Page page, const std::vector<char32_t>& runes) {
    if (runes.empty()) return;
    std::vector<std::string> lines = {"Zeichen, die die Schrift nicht darstellen kann:"};
    for (char32_t rune : runes) lines.push_back(markerFor(rune) + " = " + characterName(rune));
    HPDF_Page_SetFontAndSize(page, regular_, static_cast<HPDF_REAL>(kLegendSize));
    double y = bottom(runes.size()) + kLegendGap;
    for (const std::string& line : lines) {
      const double baseline = y + kLegendLine / 2 + 0.3 * kLegendSize * 25.4 / 72.0;
      draw(page, regular_, kMargin + kCellPadding, baseline,
           printable(line, glyphs(regular_)).Text);
      y += kLegendLine;
    }
  }

  HPDF_Doc pdf_ = nullptr;
  HPDF_Page page_ = nullptr;
  std::vector<HPDF_Page> pages_;
  std::vector<std::vector<char32_t>> legends_;  // for each page, the characters it shows as markers
  std::map<HPDF_Font, std::set<char32_t>> used_;  // the characters drawn in each font
  HPDF_Font regular_ = nullptr, bold_ = nullptr, italic_ = nullptr, mono_ = nullptr,
            current_ = nullptr;
  double size_ = 10;
  double y_ = kMargin;
  std::string error_;
  bool loadingImage_ = false;
  HPDF_STATUS imageError_ = HPDF_OK;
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
// in memory. The name tree's pairs are appended: the caller attaches in
// byte order of the names, which is the order the tree must have, whereas
// HPDF_NameTree_Add takes a shorter name for a smaller one and then loses
// the file it inserts in front.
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
  HPDF_Dict fileSpec = HPDF_Dict_New(pdf->mmgr);
  if (!fileSpec || HPDF_Xref_Add(pdf->xref, fileSpec) != HPDF_OK) return failed();
  HPDF_Dict streams = HPDF_Dict_New(pdf->mmgr);
  auto pairs = static_cast<HPDF_Array>(HPDF_Dict_GetItem(tree, "Names", HPDF_OCLASS_ARRAY));
  if (!pairs) return failed();
  if (HPDF_Dict_AddName(fileSpec, "Type", "Filespec") != HPDF_OK ||
      HPDF_Dict_Add(fileSpec, "F", HPDF_String_New(pdf->mmgr, name, nullptr)) != HPDF_OK ||
      HPDF_Dict_Add(fileSpec, "UF", HPDF_String_New(pdf->mmgr, name, nullptr)) != HPDF_OK ||
      !streams || HPDF_Dict_Add(fileSpec, "EF", streams) != HPDF_OK ||
      HPDF_Dict_Add(streams, "F", file) != HPDF_OK ||
      HPDF_Array_Add(pairs, HPDF_String_New(pdf->mmgr, name, nullptr)) != HPDF_OK ||
      HPDF_Array_Add(pairs, fileSpec) != HPDF_OK) {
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

// The attachment name of the i-th insights proof's token (counted from 1).
std::string insightsTokenName(std::size_t i) { return "insights-" + std::to_string(i + 1) + ".tsr"; }

// The attachment names of the i-th capture's answer and token.
std::string answerName(std::size_t i) {
  return "plattform-antwort-" + std::to_string(i + 1) + ".json";
}
std::string answerTokenName(std::size_t i) {
  return "plattform-antwort-" + std::to_string(i + 1) + ".tsr";
}

// The dossier proves something only when its attachments hold what the page
// prints: the metadata that hashes to the printed hash, and a token for
// exactly that hash.
core::Status checkAttachments(const DossierContent& c, std::string_view json,
                              std::string_view token, std::string_view image) {
  if (json.empty()) return core::fail("metadatum.json fehlt");
  if (!c.Image.Bytes.empty() && core::sha256Hex(image) != c.Image.SHA256Hex) {
    return core::fail(c.Image.AttachmentName + " hat nicht den gedruckten SHA-256 " +
                      c.Image.SHA256Hex);
  }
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

// A section heading, on the next page unless `keepBelow` of its content
// fits below it.
void heading(Layout& l, const std::string& text, double keepBelow = kHeadingKeep) {
  l.keep(8 + keepBelow);
  l.font(l.bold(), 12);
  l.cell(8, text);
  l.font(l.regular(), 10);
}

void command(Layout& l, const std::string& text) {
  l.font(l.mono(), 8);
  l.cell(6, text);
  l.font(l.regular(), 10);
}

// Marks an item that the hashed record covers, in a dossier whose record
// says what it covers.
std::string covered(const DossierContent& c, std::string item) {
  if (c.Record.Version >= 2) item += " [H]";
  return item;
}

// The part of the image where the label was recognised, as the check
// showed it; a crop libharu cannot take is left out, the wording above
// still names the label.
void labelCrop(Layout& l, const DossierContent& c) {
  if (c.Image.LabelCrop.empty()) return;
  ImageCheck check = inspectImage(c.Image.LabelCrop);
  if (!check.problem.empty()) return;
  LoadedImage loaded = l.loadImage(c.Image.LabelCrop, check.format, kLabelCropHeight);
  if (!loaded.problem.empty()) return;
  l.space(2);
  l.block("Im Standbild erkannte Kennzeichnung „" + c.Facts.PictureDisclosureWording +
          "“ (Erkennungssicherheit " + std::to_string(c.Facts.PictureDisclosureConfidence) +
          " %), Ausschnitt:");
  l.drawImage(loaded);
  l.space(2);
}

// The checked image, scaled into the column with its hash below, or its
// hash and why it is not shown.
void stillImage(Layout& l, const DossierContent& c) {
  const StillImage& image = c.Image;
  LoadedImage loaded;
  ImageCheck check{ImageFormat::Other, 0, 0, image.Problem};
  if (check.problem.empty()) check = inspectImage(image.Bytes);
  if (check.problem.empty()) loaded = l.loadImage(image.Bytes, check.format);
  std::string problem = check.problem.empty() ? loaded.problem : check.problem;
  if (!problem.empty()) {
    heading(l, "Standbild");
    l.block("Nicht eingebettet: " + problem + ".");
  } else {
    heading(l, "Standbild", loaded.height + 2 + 6);
    l.drawImage(loaded);
    l.space(2);
  }
  l.cell(6, covered(c, "SHA-256: " + image.SHA256Hex));
  labelCrop(l, c);
}

// The authority and token as the token states them, and a plain warning
// when the token comes from the development authority.
void timestampDetails(Layout& l, const TimestampDetails& t) {
  std::string issuer = !t.Subject.empty() ? t.Subject
                       : !t.TSAName.empty() ? t.TSAName + " (Zertifikat nicht im Zeitstempel)"
                                            : "im Zeitstempel nicht genannt";
  l.block("Zeitstempeldienst (Aussteller): " + issuer);
  l.cell(6, "Seriennummer des Zeitstempels: 0x" + t.SerialHex);
  l.cell(6, "Richtlinie (Policy-OID): " + t.Policy);
  l.cell(6, "Hash-Algorithmus: " + t.HashAlgorithm);
  if (t.DevelopmentAuthority) {
    l.font(l.bold(), 10);
    l.block(
        "Achtung: Dieser Zeitstempel stammt vom Entwicklungs-Zeitstempeldienst. Er beweist nichts "
        "– weder die Zeit noch, dass die Angaben seitdem unverändert sind.");
    l.font(l.regular(), 10);
  }
}

// "CEST (UTC+02:00)" for the zone the dossier's times are printed in.
std::string zoneText(std::chrono::system_clock::time_point t) {
  std::string offset = core::formatTime(t, "%z", false);  // "+0200"
  std::string zone = core::formatTime(t, "%Z", false);
  if (offset.size() == 5) offset = offset.substr(0, 3) + ":" + offset.substr(3);
  return zone + " (UTC" + offset + ")";
}

// What one capture says of the caption and its label.
void captionFacts(Layout& l, const PublicationCaptureRow& r) {
  l.block(r.CaptionEqualsChecked ? "Entspricht der geprüften Caption: ja"
                                 : "Entspricht der geprüften Caption: nein — " + r.CaptionDifference);
  l.block(std::string("Kennzeichnung vorhanden: ") + yesNo(r.LabelPresent) +
          (r.LabelPresent ? " („" + r.LabelWording + "“), vor dem Abschneiden sichtbar: " +
                                yesNo(r.LabelBeforeCut)
                          : std::string()));
  l.block("RFC-3161-Zeitstempel der Plattform-Antwort: " + secondTime(r.TimestampedAt));
}

// The post as the platform published it and as it was last seen, whether
// its label went away in between, and every capture with its hash and
// time-stamp.
void publication(Layout& l, const DossierContent& c) {
  const PublicationSection& p = *c.Publication;
  const PublicationCaptureRow& latest = p.Captures.back();
  heading(l, covered(c, "Veröffentlichung"));
  l.block("Permalink: " + (p.Permalink.empty() ? std::string("–") : p.Permalink));
  l.block("Plattform-ID: " + p.PlatformPostID);
  l.block("Veröffentlicht am (laut Plattform): " +
          (p.PublishedAt ? secondTime(*p.PublishedAt) : std::string("nicht angegeben")));
  l.block("Konto: " + (p.AccountName.empty() ? std::string("nicht angegeben") : p.AccountName));
  if (latest.Deleted) {
    l.block("Stand " + secondTime(latest.FetchedAt) +
            ": Die Plattform meldet den Beitrag als "
            "nicht mehr vorhanden (gelöscht).");
  }
  const PublicationCaptureRow& first = p.Captures.front();
  const PublicationCaptureRow& shown =
      latest.Deleted && p.Captures.size() > 1 ? p.Captures[p.Captures.size() - 2] : latest;
  l.block("Caption wie veröffentlicht (Abruf vom " + secondTime(first.FetchedAt) +
          "): " + first.Caption);
  captionFacts(l, first);
  if (&shown != &first) {
    l.block("Caption beim letzten Abruf (" + secondTime(shown.FetchedAt) + "): " + shown.Caption);
    captionFacts(l, shown);
    const auto visible = [](const PublicationCaptureRow& r) {
      return r.LabelPresent && r.LabelBeforeCut;
    };
    if (visible(first) && !visible(shown)) {
      l.block("Kennzeichnung nach Veröffentlichung entfernt: Beim Abruf vom " +
              secondTime(shown.FetchedAt) +
              " fehlte die Kennzeichnung oder stand erst nach dem Abschneiden.");
    }
  }
  l.space(1);
  for (std::size_t i = 0; i < p.Captures.size(); ++i) {
    const PublicationCaptureRow& r = p.Captures[i];
    l.block(std::to_string(i + 1) + ". " + r.Reason + " — abgerufen " + secondTime(r.FetchedAt) +
            " — Zeitstempel " + secondTime(r.TimestampedAt) +
            " — SHA-256 der Antwort: " + r.AnswerSHA256Hex + " — Anfrage: " + r.RequestURL +
            " — Anhänge " + answerName(i) + ", " + answerTokenName(i));
  }
}

// How a reader checks a further token (an insights proof's, a platform
// answer's). One without the authority's certificate is checked with that
// certificate given apart as tsa.pem, as zeitstempel.tsr is; each token says
// so for itself, and the note asks for tsa.pem where the dossier's own
// token did not already.
struct TokenCheck {
  std::string note;    // a sentence, with its leading space; empty if none
  std::string option;  // for openssl ts -verify; empty if none
};

TokenCheck tokenCheck(const std::string& token, bool mainTokenCarriesCertificate) {
  auto parsed = evidence::parseToken(token);
  if (!parsed || !parsed->signerSubject.empty()) return {};
  return {.note = mainTokenCarriesCertificate
                      ? " Er enthält das Zertifikat des Dienstes nicht: Laden Sie es beim "
                        "Betreiber herunter und speichern Sie es als tsa.pem."
                      : "",
          .option = " -untrusted tsa.pem"};
}

// The closing section: what is attached and how a reader who has never used
// a terminal checks it with openssl alone.
void verification(Layout& l, const DossierContent& c) {
  const TimestampDetails& t = c.Timestamp;
  const bool certificateIncluded = !t.Subject.empty();
  heading(l, "Was dieses Dossier belegt – und was nicht");
  if (c.Record.Version >= 2) {
    l.block("Belegt: Der Zeitstempel weist nach, dass die Datei metadatum.json (Datensatz-Version " +
            std::to_string(c.Record.Version) +
            ": Plattform, Beitragstyp, Caption, die erkannten Merkmale, die Findings, der "
            "SHA-256 des Standbilds, das Konto, wer archiviert hat, wann geprüft wurde, die "
            "Verantwortungsmatrix mit ihren Freigaben, der Fingerabdruck des Regelwerks und die "
            "Software-Version) spätestens zur Zeit des Zeitstempels genau so vorlag und seither "
            "nicht verändert wurde. Auf diesen Seiten sind diese Angaben mit [H] markiert.");
    if (c.Record.Version >= 4) {
      l.block("Zur Veröffentlichung belegt jede Abfrage im Abschnitt „Veröffentlichung“ mit "
              "ihrem eigenen Zeitstempel, was die Schnittstelle der Plattform zu dieser Zeit über "
              "den Beitrag antwortete (die angehängte Antwort, Byte für Byte). Nicht belegt: "
              "was zwischen zwei Abfragen zu sehen war, und was die Plattform anderen Personen "
              "anzeigte.");
    }
    l.block(std::string(c.Record.Version >= 4
                            ? "Nicht belegt: "
                            : "Nicht belegt: dass, wann und wo der Beitrag veröffentlicht wurde, "
                              "und ob er danach geändert wurde. ") +
            "Die Angabe zur Gegenleistung ist die eigene Angabe der Person, die "
            "den Beitrag geprüft hat. Nicht mit [H] markierte Angaben (etwa die Zeit der "
            "Erzeugung und die Insights-Nachweise, die eigene Zeitstempel haben) stehen nicht in "
            "metadatum.json und sind von diesem Zeitstempel nicht erfasst.");
  } else {
    l.block("Belegt: Der Zeitstempel weist nach, dass die Datei metadatum.json (Plattform, "
            "Beitragstyp, Caption, die erkannten Merkmale, die Findings und der SHA-256 des "
            "Standbilds) spätestens zur Zeit des Zeitstempels genau so vorlag und seither nicht "
            "verändert wurde.");
    l.block("Nicht belegt: dass, wann und wo der Beitrag veröffentlicht wurde, und ob er danach "
            "geändert wurde. Die Angabe zur Gegenleistung ist die eigene Angabe der Person, die "
            "den Beitrag geprüft hat. Verantwortungsmatrix, Insights-Nachweise und die übrigen "
            "Angaben dieser Seiten stehen nicht in metadatum.json und sind vom Zeitstempel nicht "
            "erfasst.");
  }
  l.block("Die Seiten dieses PDF sind eine Darstellung: Maßgeblich ist der Anhang "
          "metadatum.json. Vergleichen Sie die Angaben auf den Seiten mit ihm.");
  if (c.Sealed) {
    l.block("Elektronisches Siegel: Diese Datei trägt ein elektronisches Siegel (PDF-Signatur, "
            "ETSI.CAdES.detached) von " + c.SealSubject + "; die Signatur trägt ihrerseits einen "
            "Zeitstempel des oben genannten Zeitstempeldienstes. Jede Änderung an der Datei, "
            "auch an einem Zeichen ihrer Seiten, macht das Siegel ungültig. Prüfen: Speichern Sie "
            "die Datei als dossier.pdf und geben Sie im selben Ordner ein (pdfsig gehört zu "
            "poppler-utils):");
    command(l, "pdfsig dossier.pdf");
    l.block("Die Ausgabe muss „Signature Validation: Signature is Valid.“ und „Total document "
            "signed“ enthalten (sonst wurde nach dem Siegel etwas angehängt). Ob dem Siegel "
            "selbst zu trauen ist, sagt die Zeile „Certificate Validation“: Vergleichen Sie das "
            "Zertifikat mit dem, das der Betreiber dieses Dienstes veröffentlicht.");
  } else {
    l.block("Kein Siegel: Dieses Dossier ist NICHT elektronisch versiegelt. Änderungen an seinen "
            "Seiten lassen sich an der Datei allein nicht erkennen; gesichert sind nur die "
            "Anhänge, wie unten beschrieben.");
  }
  l.space(2);
  const std::string& imageName = c.Image.AttachmentName;
  std::size_t files = 2 + (imageName.empty() ? 0 : 1);
  for (const InsightsProof& p : c.Insights) files += p.Token.empty() ? 0 : 1;
  if (c.Publication) files += 2 * c.Publication->Captures.size();
  heading(l, "Anhänge und Prüfung");
  l.block("Diesem PDF sind " +
          std::string(files == 2 ? "zwei" : files == 3 ? "drei" : std::to_string(files)) +
          " Dateien angehängt:");
  l.block("metadatum.json – die gesicherten Angaben zum Beitrag, genau die Bytes, deren SHA-256 "
          "oben als Metadaten-Hash steht.");
  l.block("zeitstempel.tsr – der RFC-3161-Zeitstempel des oben genannten Zeitstempeldienstes "
          "über diesen Hash.");
  if (!imageName.empty()) {
    l.block(imageName + " – das geprüfte Standbild Byte für Byte, wie es hochgeladen wurde "
            "(oben ist es zur Ansicht neu gezeichnet); sein SHA-256 ist der Asset-Hash, der "
            "in metadatum.json steht. Prüfen: openssl dgst -sha256 " + imageName);
  }
  for (std::size_t i = 0; i < c.Insights.size(); ++i) {
    const InsightsProof& p = c.Insights[i];
    if (p.Token.empty()) continue;
    const std::string name = insightsTokenName(i);
    const TokenCheck check = tokenCheck(p.Token, certificateIncluded);
    l.block(name + " – der RFC-3161-Zeitstempel des " + std::to_string(i + 1) +
            ". Insights-Nachweises über den SHA-256 seines Bildes. Er gehört nicht zu "
            "metadatum.json und belegt nur, dass dieses Bild zu seiner Zeit vorlag." +
            check.note + " Prüfen: openssl ts -verify -digest " + p.SHA256Hex + " -in " + name +
            " -token_in -CAfile tsa-ca.pem" + check.option);
  }
  if (c.Publication) {
    for (std::size_t i = 0; i < c.Publication->Captures.size(); ++i) {
      const TokenCheck check = tokenCheck(c.Publication->Captures[i].Token, certificateIncluded);
      l.block(answerName(i) + " und " + answerTokenName(i) +
              " – die Antwort der Plattform auf "
              "den " +
              std::to_string(i + 1) +
              ". Abruf des Beitrags, Byte für Byte, und der "
              "RFC-3161-Zeitstempel über ihren SHA-256." +
              check.note + " Prüfen: openssl ts -verify -data " + answerName(i) + " -in " +
              answerTokenName(i) + " -token_in -CAfile tsa-ca.pem" + check.option);
    }
  }
  l.block("So prüfen Sie selbst, dass metadatum.json und zeitstempel.tsr zusammengehören und seit "
          "dem Zeitstempel unverändert sind:");
  l.space(1.5);
  l.block("1. Anhänge speichern: Öffnen Sie dieses PDF z. B. im Adobe Acrobat Reader, klicken Sie "
          "auf die Büroklammer (Anlagen) und speichern Sie alle angehängten Dateien zusammen in "
          "einem neuen, leeren Ordner.");
  std::string certificate =
      "2. Zertifikat besorgen: Für die Prüfung brauchen Sie das Stammzertifikat (CA-Zertifikat) "
      "des Zeitstempeldienstes. Laden Sie es beim Betreiber des Dienstes selbst herunter, nicht "
      "bei dem, der Ihnen dieses Dossier gegeben hat (wer ein Dossier fälschen kann, kann auch "
      "ein passendes Zertifikat liefern), und speichern Sie es als tsa-ca.pem im selben Ordner. ";
  if (!t.Issuer.empty()) {
    certificate += "Das Zertifikat des Dienstes wurde ausgestellt von: " + t.Issuer + ". ";
  }
  certificate +=
      "Nennt der Betreiber auch Zwischenzertifikate, kopieren Sie sie mit einem Texteditor ans "
      "Ende von tsa-ca.pem.";
  if (!certificateIncluded) {
    certificate += " Der Zeitstempel enthält das Zertifikat des Dienstes selbst nicht: Laden Sie "
                   "auch dieses beim Betreiber herunter und speichern Sie es als tsa.pem.";
  }
  if (t.DevelopmentAuthority) {
    certificate += " Beim Entwicklungs-Zeitstempeldienst ist es die Datei ca.pem in seinem "
                   "Zustandsverzeichnis (.devtsa/ca.pem); auch eine gelungene Prüfung beweist "
                   "dann nichts.";
  }
  l.space(1.5);
  l.block(certificate);
  l.space(1.5);
  l.block("3. Befehlsfenster öffnen: Windows: den Ordner im Explorer öffnen, in die Adresszeile "
          "cmd tippen und die Eingabetaste drücken. macOS: das Programm Terminal öffnen, cd und "
          "ein Leerzeichen tippen, den Ordner in das Fenster ziehen und die Eingabetaste drücken. "
          "Linux: im Ordner rechts klicken und „Im Terminal öffnen“ wählen. Das Programm OpenSSL "
          "ist auf macOS und Linux meist schon vorhanden; unter Windows bringt es z. B. „Git für "
          "Windows“ mit (dann dessen Programm Git Bash statt cmd verwenden, wie bei macOS).");
  l.space(1.5);
  l.block("4. Hash prüfen: Tippen Sie diese Zeile genau so ab und drücken Sie die Eingabetaste:");
  command(l, "openssl dgst -sha256 metadatum.json");
  l.keep(3 * kLineHeight);  // the hash to compare stays with its sentence
  l.block("Am Ende der Ausgabe steht eine Zeichenfolge aus 64 Zeichen. Sie muss genau mit dem "
          "Metadaten-Hash übereinstimmen: " + c.MetadataSHA256Hex);
  l.space(1.5);
  l.block("5. Zeitstempel prüfen: Tippen Sie diese Zeile genau so ab und drücken Sie die "
          "Eingabetaste:");
  command(l, "openssl ts -verify -data metadatum.json -in zeitstempel.tsr -token_in -CAfile "
             "tsa-ca.pem" + std::string(certificateIncluded ? "" : " -untrusted tsa.pem"));
  l.block("Erscheint „Verification: OK“, dann stammt der Zeitstempel von diesem Dienst und gilt "
          "für genau diese Datei metadatum.json. Jede andere Ausgabe heißt: Die Prüfung ist "
          "gescheitert – mit einer Ausnahme: Meldet OpenSSL, ein Zertifikat sei abgelaufen "
          "(„certificate has expired“), ist seit dem Zeitstempel nur die Laufzeit des "
          "Zertifikats des Dienstes vorbei; der Zeitstempel gilt weiter. Prüfen Sie dann so, "
          "wie es zur Zeit des Zeitstempels gewesen wäre:");
  const auto stampedAtSeconds =
      std::chrono::floor<std::chrono::seconds>(c.TimestampedAt).time_since_epoch().count();
  command(l, "openssl ts -verify -data metadatum.json -in zeitstempel.tsr -token_in -CAfile "
             "tsa-ca.pem" + std::string(certificateIncluded ? "" : " -untrusted tsa.pem") +
             " -attime " + std::to_string(stampedAtSeconds));
  l.space(1.5);
  l.block("6. Angaben des Zeitstempels ansehen (Aussteller, Seriennummer, Richtlinie, Zeit):");
  command(l, "openssl ts -reply -in zeitstempel.tsr -token_in -text");
  std::string zone = zoneText(c.TimestampedAt);
  l.block(zone.starts_with("UTC (UTC+00:00)") || zone.starts_with("GMT (UTC+00:00)")
              ? "OpenSSL nennt die Zeit wie dieses Dossier in UTC (dort „GMT“)."
              : "OpenSSL nennt die Zeit in UTC (dort „GMT“); dieses Dossier nennt alle Zeiten in " +
                    zone + ".");
}

}  // namespace

core::Status Render(std::ostream& out, const DossierContent& c) {
  const core::Result<FontFiles>& fonts = systemFonts();
  if (!fonts) return std::unexpected(fonts.error());
  return Render(out, c, *fonts);
}

core::Status Render(std::ostream& out, const DossierContent& c, const FontFiles& fonts) {
  Layout l(fonts);
  if (!l.error().empty()) return core::fail("dossier: schriften laden: " + l.error());
  l.title(c.Title);
  l.addPage();
  l.font(l.bold(), 16);
  l.cell(10, c.Title);
  l.font(l.regular(), 10);
  l.cell(6, "Erzeugt am " + minuteTime(c.GeneratedAt));
  if (c.Record.Version >= 2) {
    l.block("Mit [H] markierte Angaben stehen in der angehängten Datei metadatum.json: Der "
            "Metadaten-Hash und der Zeitstempel erfassen sie. Alle anderen Angaben erfassen sie "
            "nicht.");
  }
  l.space(4);
  if (!c.NotAssessed.empty()) {
    l.font(l.bold(), 10);
    l.block(c.NotAssessed);
    l.font(l.regular(), 10);
    l.space(4);
  }
  heading(l, "Beitrag");
  l.cell(6, covered(c, "Plattform: " + c.Platform + "   Typ: " + c.PostType));
  l.cell(6, covered(c, "Eingereicht am: " + minuteTime(c.SubmittedAt)));
  if (c.Record.Version >= 2) {
    l.block(covered(c, "Konto: " + c.Record.AccountName + " (ID " + c.Record.AccountID + ")"));
    l.block(covered(c, "Archiviert von: " + c.Record.ArchivedByEmail + " (Nutzer-ID " +
                           c.Record.ArchivedByUserID + ")"));
  }
  l.block(covered(c, "Caption") + ": " + c.Caption);
  if (c.Image.Present) {
    l.space(2);
    stillImage(l, c);
  }
  l.space(2);
  heading(l, covered(c, "Kennzeichnung"));
  l.cell(6, listedFacts(c.Facts));
  l.space(2);
  heading(l, covered(c, "Findings"));
  if (c.Findings.empty()) {
    l.cell(6, c.NotAssessed.empty() ? "Keine Findings." : "Keine Findings – keine Bewertung (siehe oben).");
  }
  for (const FindingRow& f : c.Findings) {
    l.keep(6 + kLineHeight);  // a finding's title stays with its first line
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
  heading(l, covered(c, "Verantwortungsmatrix"));
  if (c.Participants.empty()) l.cell(6, "Keine Beteiligten hinterlegt.");
  for (const ParticipantRow& p : c.Participants) {
    l.block(p.Role + ": " + p.Name + " (vorgegeben: " + yesNo(p.Vorgegeben) +
            ", freigegeben: " + yesNo(p.Freigegeben) +
            (p.ApprovedAt ? " am " + minuteTime(*p.ApprovedAt) : std::string()) + ")");
  }
  if (!c.Insights.empty()) {
    l.space(2);
    heading(l, "Insights-Nachweise");
    for (const InsightsProof& p : c.Insights) {
      l.block("Hochgeladen am " + minuteTime(p.UploadedAt) + " — SHA-256: " + p.SHA256Hex +
              (p.TimestampedAt ? " — RFC-3161-Zeitstempel: " + secondTime(*p.TimestampedAt)
                               : std::string(" — ohne Zeitstempel")));
    }
  }
  if (c.Publication) {
    l.space(2);
    publication(l, c);
  }
  l.space(2);
  heading(l, "Beweiskette");
  l.cell(6, covered(c, c.AssetSHA256Hex.empty()
                            ? "Asset-Hash: kein Asset hinterlegt (reine Caption-Prüfung)"
                            : "Asset-Hash (SHA-256): " + c.AssetSHA256Hex));
  if (c.Record.Version >= 2) {
    l.cell(6, covered(c, "Datensatz-Version: " + std::to_string(c.Record.Version)));
    l.block(covered(c, "Regelwerk (SHA-256 der Regeldateien): " + c.Record.RulesSHA256Hex));
    l.cell(6, covered(c, "Software: Postwach " + c.Record.SoftwareVersion));
  }
  l.cell(6, "Metadaten-Hash (SHA-256): " + c.MetadataSHA256Hex);
  l.cell(6, "RFC-3161-Zeitstempel: " + secondTime(c.TimestampedAt));
  timestampDetails(l, c.Timestamp);
  l.block(c.TokenCheckedAgainstAnchors
              ? "Bei der Archivierung vollständig geprüft: Signatur, Zertifikatskette bis zu einem "
                "vom Betreiber hinterlegten Vertrauensanker (für Zeitstempel bestimmt), "
                "ESS-Zertifikatsbezug, Hash und Nonce."
              : "Bei der Archivierung NICHT gegen einen Vertrauensanker geprüft: Der Betreiber hat "
                "keine vertrauenswürdigen Zeitstempeldienste hinterlegt; verglichen wurden nur Hash "
                "und Nonce. Prüfen Sie den Zeitstempel selbst, wie unten beschrieben.");
  l.space(2);
  verification(l, c);
  l.space(4);
  l.font(l.italic(), 8);
  l.block(c.Disclaimer);
  std::string footer = "Beweispaket vom " + secondTime(c.GeneratedAt);
  // The post's ID is in the record too, and marked as the other items are.
  if (!c.SubmissionID.empty()) footer = covered(c, "Beitrag " + c.SubmissionID) + " · " + footer;
  l.footers(footer);

  if (!l.error().empty()) return core::wrapped("dossier: pdf aufbauen: ", core::Error(l.error()));

  // The evidence itself travels with the dossier; what was attached is read
  // back and checked before any byte goes out.
  // Attached in byte order of their names, the order a name tree keeps.
  struct Attachment {
    std::string name;
    std::string_view bytes;
    std::string* readBack;
  };
  std::string json, token, image;
  std::vector<std::string> insightsTokens(c.Insights.size());
  std::vector<Attachment> attachments = {
      {"metadatum.json", c.MetadataJSON, &json},
      {c.Image.AttachmentName, c.Image.Bytes, &image},
      {"zeitstempel.tsr", c.TimestampToken, &token}};
  for (std::size_t i = 0; i < c.Insights.size(); ++i) {
    attachments.push_back({insightsTokenName(i), c.Insights[i].Token, &insightsTokens[i]});
  }
  const std::size_t captures = c.Publication ? c.Publication->Captures.size() : 0;
  std::vector<std::string> answers(captures), answerTokens(captures);
  for (std::size_t i = 0; i < captures; ++i) {
    const PublicationCaptureRow& r = c.Publication->Captures[i];
    attachments.push_back({answerName(i), r.Answer, &answers[i]});
    attachments.push_back({answerTokenName(i), r.Token, &answerTokens[i]});
  }
  std::ranges::sort(attachments, {}, &Attachment::name);
  for (const Attachment& a : attachments) {
    if (a.bytes.empty()) continue;
    auto stream = attach(l.doc(), a.name.c_str(), a.bytes);
    if (!stream) return core::wrapped("dossier: pdf aufbauen: ", std::move(stream.error()));
    *a.readBack = attachedBytes(*stream);
  }
  for (std::size_t i = 0; i < c.Insights.size(); ++i) {
    if (insightsTokens[i] != c.Insights[i].Token) {
      return core::wrapped("dossier: anhänge prüfen: ",
                           core::Error(insightsTokenName(i) + " weicht vom gespeicherten Token ab"));
    }
  }
  for (std::size_t i = 0; i < captures; ++i) {
    const PublicationCaptureRow& r = c.Publication->Captures[i];
    if (answers[i] != r.Answer || core::sha256Hex(answers[i]) != r.AnswerSHA256Hex ||
        answerTokens[i] != r.Token) {
      return core::wrapped("dossier: anhänge prüfen: ",
                           core::Error(answerName(i) + " weicht von der gesicherten Antwort ab"));
    }
  }
  if (auto checked = checkAttachments(c, json, token, image); !checked) {
    return core::wrapped("dossier: anhänge prüfen: ", std::move(checked.error()));
  }
  l.finish();
  if (!l.error().empty()) return core::wrapped("dossier: pdf aufbauen: ", core::Error(l.error()));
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
