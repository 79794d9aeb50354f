// What kind of image the dossier is given, and whether libharu's loader may
// safely see it. libharu decodes PNG through libpng with an error callback
// that returns; libpng then aborts the process. So a PNG is decoded here
// first, with the same steps libharu takes, under an error handler that
// returns control, and only an image that decodes completely goes on.
#include "dossier/image.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace postwach::dossier {
namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

struct PngSource {
  const unsigned char* data;
  std::size_t size;
  std::size_t pos;
  char message[160];
};

void pngFailed(png_structp png, png_const_charp message) {
  auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(source->message, sizeof source->message, "%s", message ? message : "");
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > source->size - source->pos) png_error(png, "Datei endet vorzeitig");
  std::memcpy(out, source->data + source->pos, length);
  source->pos += length;
}

struct PngHeader {
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colorType = 0;
  bool paletteTransparency = false;
  bool interlaced = false;
};

// Decodes every row as libharu will (16-bit samples stripped, interlaced
// passes expanded) into one reused row buffer. Returns false with
// source.message set when libpng reports an error. Nothing with a
// destructor lives between setjmp and the calls that may jump back to it.
bool decodePng(PngSource& source, PngHeader& header, std::vector<png_byte>& row,
               std::uint64_t maxPixels, bool& tooLarge) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, pngFailed, pngWarning);
  if (!png) {
    std::snprintf(source.message, sizeof source.message, "libpng nicht verfügbar");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &source, pngRead);
  png_read_info(png, info);
  png_get_IHDR(png, info, &header.width, &header.height, &header.bitDepth, &header.colorType,
               nullptr, nullptr, nullptr);
  header.paletteTransparency =
      header.colorType == PNG_COLOR_TYPE_PALETTE && png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  header.interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  if (static_cast<std::uint64_t>(header.width) * header.height > maxPixels) {
    tooLarge = true;
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
  }
  if (header.bitDepth == 16) png_set_strip_16(png);
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  row.resize(png_get_rowbytes(png, info));
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < header.height; ++y) png_read_row(png, row.data(), nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

ImageCheck checkPng(std::string_view bytes) {
  PngSource source{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0, ""};
  PngHeader header;
  std::vector<png_byte> row;
  bool tooLarge = false;
  if (!decodePng(source, header, row, kMaxEmbeddedPngPixels, tooLarge)) {
    return {ImageFormat::Png, 0, 0, std::string("PNG nicht lesbar: ") + source.message};
  }
  ImageCheck check{ImageFormat::Png, header.width, header.height, ""};
  if (tooLarge) {
    check.problem = "PNG mit " + std::to_string(header.width) + " × " +
                    std::to_string(header.height) + " Bildpunkten ist zu groß zum Einbetten";
  } else if (header.interlaced) {
    // libharu fails on these, and for those with transparency frees its
    // mask twice.
    check.problem = "PNG mit Zeilensprung (interlaced) wird nicht unterstützt";
  } else if (header.paletteTransparency && header.bitDepth < 8) {
    // libharu reads such rows one byte per pixel: the picture comes out
    // garbled.
    check.problem = "PNG mit transparenter Palette unter 8 Bit wird nicht unterstützt";
  } else if (header.width == 0 || header.height == 0) {
    check.problem = "PNG ohne Bildpunkte";
  }
  return check;
}

// libharu embeds a JPEG as it is and reads only its header, so a file that
// a PDF reader cannot decode would make the whole dossier fail a check. The
// frame header must be one that readers decode (8-bit samples, at most 65500
// pixels a side) and the image must end after it.
std::string jpegProblem(std::string_view bytes) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t pos = 2;
  while (pos + 1 < bytes.size()) {
    if (at(pos) != 0xFF) return "JPEG nicht lesbar: Marke erwartet";
    while (pos + 1 < bytes.size() && at(pos + 1) == 0xFF) ++pos;  // fill bytes
    if (pos + 1 >= bytes.size()) break;
    unsigned char marker = at(pos + 1);
    pos += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return "JPEG nicht lesbar: kein Bildkopf";
    if (pos + 2 > bytes.size()) break;
    std::size_t length = (std::size_t{at(pos)} << 8) | at(pos + 1);
    if (length < 2 || pos + length > bytes.size()) break;
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                 marker != 0xCC;
    if (!frame) {
      pos += length;
      continue;
    }
    if (length < 8) return "JPEG nicht lesbar: Bildkopf zu kurz";
    unsigned precision = at(pos + 2);
    unsigned height = (unsigned{at(pos + 3)} << 8) | at(pos + 4);
    unsigned width = (unsigned{at(pos + 5)} << 8) | at(pos + 6);
    if (precision != 8) {
      return "JPEG mit " + std::to_string(precision) + " Bit je Farbwert wird nicht unterstützt";
    }
    if (width == 0 || height == 0 || width > 65500 || height > 65500) {
      return "JPEG mit " + std::to_string(width) + " × " + std::to_string(height) +
             " Bildpunkten wird nicht unterstützt";
    }
    std::size_t end = bytes.rfind("\xFF\xD9");
    if (end == std::string_view::npos || end < pos + length) {
      return "JPEG unvollständig: das Bild endet vorzeitig";
    }
    return "";
  }
  return "JPEG nicht lesbar: Datei endet im Kopf";
}

}  // namespace

ImageCheck inspectImage(std::string_view bytes) {
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 &&
      static_cast<unsigned char>(bytes[2]) == 0xFF) {
    return {ImageFormat::Jpeg, 0, 0, jpegProblem(bytes)};
  }
  if (bytes.size() >= sizeof kPngSignature &&
      std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) == 0) {
    return checkPng(bytes);
  }
  return {ImageFormat::Other, 0, 0, "weder JPEG noch PNG; nur diese Formate werden eingebettet"};
}

}  // namespace postwach::dossier
