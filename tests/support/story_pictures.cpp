/*
 * Paints a picture in memory and returns it as PNG bytes. drawStoryPng fills a Canvas with the
 * backdrop, lets FreeType render each text onto it in list order, so later texts cover earlier
 * ones, and hands the pixels to libpng. The random numbers come from a fixed seed, so the same
 * description gives the same picture on the same libraries.
 */
#include "support/story_pictures.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>

namespace postwach::testing {
namespace {

constexpr const char* kFontDir = "/usr/share/fonts/truetype/dejavu/";

// Pixels lie row by row from the top, three bytes each and without padding, so pixel (x, y) starts
// at (y * width + x) * 3.
struct Canvas {
  int width, height;
  std::vector<std::uint8_t> rgb;
  void blend(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, int alpha) {
    // Glyphs may reach past the edges; those pixels are dropped here, so callers need no clipping
    // of their own.
    if (x < 0 || y < 0 || x >= width || y >= height || alpha <= 0) return;
    std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    // Alpha runs from 0 to 255, and 255 replaces the old value. White at alpha 128 over 100 gives
    // (100 * 127 + 255 * 128) / 255 = 177.
    p[0] = static_cast<std::uint8_t>((p[0] * (255 - alpha) + r * alpha) / 255);
    p[1] = static_cast<std::uint8_t>((p[1] * (255 - alpha) + g * alpha) / 255);
    p[2] = static_cast<std::uint8_t>((p[2] * (255 - alpha) + b * alpha) / 255);
  }
};

// Smooth value noise: a coarse random grid, bilinearly interpolated.
double noiseAt(const std::vector<double>& grid, int cells, double u, double v) {
  // u and v must be at least 0 and below 1, since the point to the right and the row below are
  // read too; that is why a grid has cells + 1 points per side. With 4 cells, u = 0.6 gives 2.4:
  // columns 2 and 3, weighted 0.6 and 0.4.
  double gx = u * cells, gy = v * cells;
  int x0 = static_cast<int>(gx), y0 = static_cast<int>(gy);
  double fx = gx - x0, fy = gy - y0;
  auto at = [&](int x, int y) { return grid[static_cast<std::size_t>(y) * (cells + 1) + x]; };
  double top = at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx;
  double low = at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx;
  return top * (1 - fy) + low * fy;
}

void paintBackdrop(Canvas& c, Backdrop backdrop) {
  // Grids and grain draw from this one generator, so changing the number or order of draws changes
  // the whole photo backdrop.
  std::mt19937 random(1920);
  if (backdrop != Backdrop::Photo) {
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        // Runs from 0 in the top row to just under 1 in the bottom one. At 1920 rows, Colour goes
        // from red 200 and blue 90 down to red 80 and blue 189.
        double t = static_cast<double>(y) / c.height;
        std::uint8_t* p = &c.rgb[(static_cast<std::size_t>(y) * c.width + x) * 3];
        if (backdrop == Backdrop::Light) {
          p[0] = 245, p[1] = static_cast<std::uint8_t>(235 - 20 * t), p[2] = 220;
        } else {
          p[0] = static_cast<std::uint8_t>(200 - 120 * t), p[1] = 70,
          p[2] = static_cast<std::uint8_t>(90 + 100 * t);
        }
      }
    }
    return;
  }
  // Several octaves of colour noise and grain: light and dark patches with
  // edges, as in a photograph of a room or a street.
  std::uniform_real_distribution<double> unit(0, 1);
  struct Octave {
    int cells;
    double weight;
    std::vector<double> grid[3];
  };
  // The weights add up to 1, so the summed noise stays between 0 and 1. More cells mean finer
  // patches, which count for less.
  std::vector<Octave> octaves = {{4, 0.5, {}}, {12, 0.3, {}}, {40, 0.2, {}}};
  for (Octave& o : octaves) {
    for (auto& g : o.grid) {
      g.resize(static_cast<std::size_t>(o.cells + 1) * (o.cells + 1));
      for (double& v : g) v = unit(random);
    }
  }
  std::normal_distribution<double> grain(0, 10);
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      double u = static_cast<double>(x) / c.width, v = static_cast<double>(y) / c.height;
      std::uint8_t* p = &c.rgb[(static_cast<std::size_t>(y) * c.width + x) * 3];
      for (int ch = 0; ch < 3; ++ch) {
        double value = 0;
        for (const Octave& o : octaves) value += o.weight * noiseAt(o.grid[ch], o.cells, u, v);
        // Stretches the noise to -20 to 280, with 0.5 landing on 130, before the grain is added.
        // The clamp is needed because values outside 0 to 255 do not fit a byte.
        value = value * 300 - 20 + grain(random);
        p[ch] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
      }
    }
  }
}

// The code points of UTF-8 text (the fixtures hold valid text only).
std::vector<char32_t> codePoints(const std::string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Keeps the payload bits of the lead byte. For "ü", C3 BC, n is 2 and the mask 0x1F: C3 leaves
    // 3, and (3 << 6) | 0x3C is 0xFC.
    char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (int k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

void drawText(Canvas& c, FT_Face face, const PictureText& t, bool darkText) {
  FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(t.size));
  // FreeType measures in 1/64 pixel, hence the shift by 6. t.y is the top of the line, while
  // glyphs are placed from the baseline.
  const int baseline = t.y + static_cast<int>(face->size->metrics.ascender >> 6);
  // The shadow first, then the letters over it.
  const int shadow = std::max(2, t.size / 16);
  // The text is walked twice so that no letter's shadow falls on the letter before it. Dark text
  // has no shadow and skips layer 0.
  for (int layer = 0; layer < 2; ++layer) {
    int penX = t.x;
    for (char32_t cp : codePoints(t.text)) {
      // The rendered bitmap holds one coverage byte per pixel, used as alpha below. The next load
      // overwrites the glyph slot, so each glyph is painted at once. A character that fails to
      // load takes no space.
      if (FT_Load_Char(face, cp, FT_LOAD_RENDER) != 0) continue;
      FT_GlyphSlot g = face->glyph;
      for (unsigned row = 0; row < g->bitmap.rows; ++row) {
        for (unsigned col = 0; col < g->bitmap.width; ++col) {
          int alpha = g->bitmap.buffer[row * g->bitmap.pitch + col];
          int x = penX + g->bitmap_left + static_cast<int>(col);
          int y = baseline - g->bitmap_top + static_cast<int>(row);
          if (darkText) {
            if (layer == 1) c.blend(x, y, 25, 25, 30, alpha);
          } else if (layer == 0) {
            c.blend(x + shadow, y + shadow, 10, 10, 10, alpha * 3 / 4);
          } else {
            c.blend(x, y, 255, 255, 255, alpha);
          }
        }
      }
      penX += static_cast<int>(g->advance.x >> 6);
    }
  }
}

// libpng calls this with one piece of output after another; the pointer is the string given to
// png_set_write_fn.
void appendPng(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

std::string encodePng(const Canvas& c) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // On a later error libpng jumps back to this setjmp, which then returns non-zero, so encoding
  // errors also end in this branch. The null checks come first because png_jmpbuf needs a valid
  // png.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("drawStoryPng: PNG encoding failed");
  }
  png_set_write_fn(png, &out, appendPng, nullptr);
  png_set_IHDR(png, info, c.width, c.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The fastest zlib level: the output is larger, but the pixels are the same.
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  for (int y = 0; y < c.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(&c.rgb[static_cast<std::size_t>(y) * c.width * 3]));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

std::string drawStoryPng(const StoryPicture& picture) {
  Canvas canvas{picture.width, picture.height,
                std::vector<std::uint8_t>(static_cast<std::size_t>(picture.width) * picture.height * 3)};
  paintBackdrop(canvas, picture.backdrop);
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) throw std::runtime_error("FreeType not available");
  for (const PictureText& text : picture.texts) {
    FT_Face face = nullptr;
    std::string font = std::string(kFontDir) + (text.bold ? "DejaVuSans-Bold.ttf" : "DejaVuSans.ttf");
    if (FT_New_Face(library, font.c_str(), 0, &face) != 0) {
      // FreeType handles are plain C pointers that no destructor frees, so the library is closed
      // before throwing.
      FT_Done_FreeType(library);
      throw std::runtime_error("font not loaded: " + font);
    }
    drawText(canvas, face, text, picture.backdrop == Backdrop::Light);
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return encodePng(canvas);
}

}  // namespace postwach::testing
