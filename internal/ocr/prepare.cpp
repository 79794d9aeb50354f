#include "ocr/prepare.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "dossier/image.h"

namespace postwach::ocr {
namespace {

// Leptonica reports every failure on standard error as well as in its
// return value; the service answers with the return value only.
void quietLeptonica() {
  static std::once_flag once;
  std::call_once(once, [] { setMsgSeverity(L_SEVERITY_NONE); });
}

// Pictures are read at most this many pixels on the long side. A Story
// (1080 × 1920) becomes 810 × 1440: a word 40 pixels high keeps 30, which
// the recogniser still reads, and a pass costs about half as much.
constexpr int kLongSide = 1440;

PixPtr own(Pix* pix) { return PixPtr(pix); }

}  // namespace

void PixDeleter::operator()(Pix* pix) const { pixDestroy(&pix); }

core::Result<PixPtr> decodePicture(std::string_view bytes, std::size_t maxBytes) {
  quietLeptonica();
  if (bytes.size() > maxBytes) return core::fail("Bild ist zu groß", core::ErrorKind::Invalid);
  const auto* data = reinterpret_cast<const l_uint8*>(bytes.data());
  l_int32 format = IFF_UNKNOWN, width = 0, height = 0, bps = 0, spp = 0, cmap = 0;
  if (bytes.size() < 12 ||
      pixReadHeaderMem(data, bytes.size(), &format, &width, &height, &bps, &spp, &cmap) != 0) {
    return core::fail("Bildformat nicht lesbar", core::ErrorKind::Invalid);
  }
  if (format != IFF_JFIF_JPEG && format != IFF_PNG) {
    return core::fail("weder JPEG noch PNG", core::ErrorKind::Invalid);
  }
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) >
          dossier::kMaxEmbeddedPngPixels) {
    return core::fail("Bild mit " + std::to_string(width) + " × " + std::to_string(height) +
                          " Bildpunkten ist zu groß",
                      core::ErrorKind::Invalid);
  }
  PixPtr pix = own(pixReadMem(data, bytes.size()));
  if (!pix) return core::fail("Bild nicht lesbar", core::ErrorKind::Invalid);
  return pix;
}

std::vector<Pass> preparePasses(Pix* picture) {
  std::vector<Pass> passes;
  PixPtr grey = own(pixConvertTo8(picture, 0));
  if (!grey) return passes;
  const int longSide = std::max(pixGetWidth(grey.get()), pixGetHeight(grey.get()));
  double scale = 1;
  if (longSide > kLongSide) {
    scale = static_cast<double>(kLongSide) / longSide;
    grey = own(pixScale(grey.get(), static_cast<float>(scale), static_cast<float>(scale)));
    if (!grey) return passes;
  }
  // Contrast normalised per tile, so that text over a dark and over a light
  // part of the picture reaches the same range.
  PixPtr normal = own(pixContrastNorm(nullptr, grey.get(), 100, 100, 40, 2, 2));
  if (!normal) normal = own(pixCopy(nullptr, grey.get()));
  PixPtr inverted = own(pixInvert(nullptr, normal.get()));
  PixPtr adaptive;
  if (inverted) {
    Pix* binary = nullptr;
    if (pixSauvolaBinarizeTiled(inverted.get(), 24, 0.34f, 1, 1, nullptr, &binary) == 0) {
      adaptive = own(binary);
    }
  }
  for (PixPtr* pix : {&normal, &inverted, &adaptive}) {
    if (*pix) passes.push_back({.pix = std::move(*pix), .scale = scale});
  }
  return passes;
}

core::Result<std::string> cropPng(Pix* picture, int x, int y, int width, int height) {
  quietLeptonica();
  BOX* box = boxCreate(x, y, width, height);
  if (box == nullptr) return core::fail("Ausschnitt ungültig");
  PixPtr crop = own(pixClipRectangle(picture, box, nullptr));
  boxDestroy(&box);
  if (!crop) return core::fail("Ausschnitt liegt außerhalb des Bildes");
  l_uint8* data = nullptr;
  size_t size = 0;
  if (pixWriteMem(&data, &size, crop.get(), IFF_PNG) != 0 || data == nullptr) {
    return core::fail("Ausschnitt konnte nicht kodiert werden");
  }
  std::string png(reinterpret_cast<const char*>(data), size);
  lept_free(data);
  return png;
}

}  // namespace postwach::ocr
