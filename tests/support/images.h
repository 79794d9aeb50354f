#pragma once
// Small PNG and JPEG files made in memory, for the dossier's tests and
// benchmark.
#include <cstdint>
#include <string>

namespace postwach::testing {

struct PngSpec {
  std::uint32_t width = 64, height = 48;
  int colorType = 2;  // PNG_COLOR_TYPE_*: 0 gray, 2 RGB, 3 palette, 4 gray+alpha, 6 RGBA
  int bitDepth = 8;
  bool interlaced = false;
  bool paletteTransparency = false;  // a tRNS chunk for a palette image
  bool noise = false;                // random samples (hardly compressible)
};
std::string makePng(const PngSpec& spec);

// A baseline RGB JPEG; noise makes it large for its size.
std::string makeJpeg(std::uint32_t width, std::uint32_t height, int quality, bool noise);

}  // namespace postwach::testing
