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

// Pictures are read at two sizes: 960 pixels on the long side, where the
// recogniser reads letters 60 pixels high and more (a Story's title), and
// 1440, where a word 40 pixels high keeps 30 and is still read. Neither
// scales up.
constexpr int kSmallSide = 960;
constexpr int kLargeSide = 1440;
constexpr int kWindow = 24;
constexpr int kWhiteBelow = 40;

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

namespace {

// The picture in grey, at most longSide pixels on its long side, with its
// contrast normalised per tile, so that text over a dark and over a light
// part of the picture reaches the same range.
PixPtr greyAt(Pix* grey, int longSide, double& scale) {
  const int side = std::max(pixGetWidth(grey), pixGetHeight(grey));
  scale = side > longSide ? static_cast<double>(longSide) / side : 1.0;
  PixPtr scaled = own(scale < 1 ? pixScale(grey, static_cast<float>(scale), static_cast<float>(scale))
                                : pixCopy(nullptr, grey));
  if (!scaled) return nullptr;
  PixPtr normal = own(pixContrastNorm(nullptr, scaled.get(), 100, 100, 40, 2, 2));
  return normal ? std::move(normal) : std::move(scaled);
}

// Adaptive thresholding lifts the letters off a busy background and off
// their own shadow.
void addThresholded(std::vector<Pass>& passes, Pix* source, double scale) {
  Pix* binary = nullptr;
  if (source != nullptr && pixSauvolaBinarizeTiled(source, kWindow, 0.34f, 1, 1, nullptr, &binary) == 0) {
    passes.push_back({.pix = own(binary), .scale = scale});
  }
}

}  // namespace

std::vector<Pass> preparePasses(Pix* picture) {
  std::vector<Pass> passes;
  PixPtr grey = own(pixConvertTo8(picture, 0));
  if (!grey) return passes;
  // Large letters read best when small, small letters when large: light
  // text (the usual Story text) is read at two sizes, dark text at one.
  double smallScale = 1, largeScale = 1;
  PixPtr small = greyAt(grey.get(), kSmallSide, smallScale);
  PixPtr large = greyAt(grey.get(), kLargeSide, largeScale);
  if (small) {
    addThresholded(passes, own(pixInvert(nullptr, small.get())).get(), smallScale);
    addThresholded(passes, small.get(), smallScale);
  }
  if (large) addThresholded(passes, own(pixInvert(nullptr, large.get())).get(), largeScale);
  // White letters, the most common on Stories, are the brightest pixels of
  // the picture whatever lies behind them.
  if (large) {
    PixPtr inverted = own(pixInvert(nullptr, large.get()));
    if (inverted) {
      PixPtr white = own(pixThresholdToBinary(inverted.get(), kWhiteBelow));
      if (white) passes.push_back({.pix = std::move(white), .scale = largeScale});
    }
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
