#pragma once
// Recognising the still image before libharu loads it.
#include <cstdint>
#include <string>
#include <string_view>

namespace postwach::dossier {

enum class ImageFormat { Jpeg, Png, Other };

// A PNG is decoded into raw samples (plus an alpha plane) in memory; this
// bounds that to about 64 MiB. A JPEG is embedded as it is.
inline constexpr std::uint64_t kMaxEmbeddedPngPixels = 4096ull * 4096ull;

struct ImageCheck {
  ImageFormat format;
  std::uint32_t width;  // known for PNG only
  std::uint32_t height;
  std::string problem;  // one line for the reader; empty when it may be loaded
};

// JPEG by its start marker; PNG by its signature and a complete decode.
ImageCheck inspectImage(std::string_view bytes);

}  // namespace postwach::dossier
