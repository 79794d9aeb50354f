/*
 * Encodes synthetic pictures with libpng and libjpeg directly into memory and returns the file's
 * bytes as a string. Samples come from a simple formula or from a generator with a fixed seed, so
 * the same arguments give the same picture on each run. Both encoders are fed row by row.
 */
#include "support/images.h"

#include <jpeglib.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <vector>

namespace postwach::testing {
namespace {

// libpng hands over its output piece by piece; the I/O pointer is the string registered with
// png_set_write_fn.
void appendPng(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

int channels(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      // Gray and palette images store one sample per pixel, a gray level or an index.
      return 1;
  }
}

}  // namespace

std::string makePng(const PngSpec& spec) {
  // Everything with a destructor exists before setjmp, which libpng's
  // errors jump back to.
  std::string out;
  std::vector<png_color> palette;
  std::vector<png_byte> alpha, row;
  std::mt19937 random(7);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("makePng failed");
  }
  png_set_write_fn(png, &out, appendPng, nullptr);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bitDepth, spec.colorType,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (spec.colorType == PNG_COLOR_TYPE_PALETTE) {
    // The palette has an entry for each index the bit depth can express, 16 at depth 4, so
    // whatever bits the rows hold are valid indices. The casts wrap modulo 256: entry 7 gets red
    // 259 - 256 = 3.
    for (int i = 0; i < (1 << spec.bitDepth); ++i) {
      palette.push_back({static_cast<png_byte>(i * 37), static_cast<png_byte>(i * 91),
                         static_cast<png_byte>(255 - i * 13)});
      // Entry 0 is fully transparent and entry 15 has alpha 240; from entry 16 on the values
      // repeat.
      alpha.push_back(static_cast<png_byte>(i * 16));
    }
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (spec.paletteTransparency) {
      png_set_tRNS(png, info, alpha.data(), static_cast<int>(alpha.size()), nullptr);
    }
  }
  png_write_info(png, info);
  // Adding 7 rounds a partly filled last byte up: 5 gray pixels at 1 bit need (5 + 7) / 8 = 1
  // byte, 64 RGB pixels at 8 bits need 192.
  std::size_t rowBytes =
      (static_cast<std::size_t>(spec.width) * channels(spec.colorType) * spec.bitDepth + 7) / 8;
  row.resize(rowBytes);
  // This is 7 for Adam7 and 1 otherwise. Each pass must supply all rows at full width, and libpng
  // picks the pixels belonging to it. Noise differs between passes, which does no harm because a
  // pixel is taken in one pass only.
  int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < spec.height; ++y) {
      for (std::size_t x = 0; x < rowBytes; ++x) {
        row[x] = spec.noise ? static_cast<png_byte>(random())
                            : static_cast<png_byte>((x * 7 + y * 3) & 0xff);
      }
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string makeJpeg(std::uint32_t width, std::uint32_t height, int quality, bool noise) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates the memory itself and enlarges it as needed; the caller
  // has to free it.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that must be set first.
  jpeg_set_defaults(&cinfo);
  // TRUE limits the quantization tables to 8-bit values, which baseline JPEG requires even at low
  // quality.
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * 3);
  std::mt19937 random(11);
  // jpeg_write_scanlines advances next_scanline, so the library's own counter drives the loop.
  while (cinfo.next_scanline < height) {
    for (std::size_t x = 0; x < row.size(); ++x) {
      row[x] = noise ? static_cast<JSAMPLE>(random())
                     : static_cast<JSAMPLE>((x + cinfo.next_scanline * 2) & 0xff);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  // Pointer and size are final only after jpeg_finish_compress.
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

}  // namespace postwach::testing
