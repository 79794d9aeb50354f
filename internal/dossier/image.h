#pragma once
// Recognising the still image before libharu loads it.
#include <cstdint>
#include <string>
#include <string_view>

namespace postwach::dossier {

enum class ImageFormat { Jpeg, Png, Other };

// libharu holds a PNG decoded in memory (all rows, then the samples and an
// alpha plane: about 9.5 bytes per pixel at most). 8 Mi pixels bound that to
// about 80 MiB per dossier and still take every social-media format and an
// 8-megapixel photo. A JPEG is embedded as it is and needs no bound.
inline constexpr std::uint64_t kMaxEmbeddedPngPixels = 1ull << 23;

struct ImageCheck {
  ImageFormat format;
  std::uint32_t width;  // known for PNG only
  std::uint32_t height;
  std::string problem;  // one line for the reader; empty when it may be loaded
};

// JPEG by its start marker; PNG by its signature and a complete decode.
ImageCheck inspectImage(std::string_view bytes);

}  // namespace postwach::dossier
