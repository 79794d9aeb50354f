#pragma once
// A still image made ready for text recognition: decoded under the same
// limits as the dossier's image loader, then prepared in the several ways
// that text on pictures needs.
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.h"

struct Pix;

namespace postwach::ocr {

struct PixDeleter {
  void operator()(Pix* pix) const;
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// A JPEG or PNG of at most maxBytes and at most the dossier's pixel limit,
// decoded; anything else is refused with a German reason.
core::Result<PixPtr> decodePicture(std::string_view bytes, std::size_t maxBytes);

// One way of showing the picture to the recogniser, with the factor that
// turns its pixels back into the picture's.
struct Pass {
  PixPtr pix;
  double scale = 1;  // pass pixels per picture pixel
};

// Grey scale with its contrast normalised, thresholded adaptively in both
// polarities (light text on dark, dark text on light), light text again at
// a larger size, and the picture's brightest pixels alone (white letters
// over any background). Large pictures are scaled down, but never so far
// that a 40-pixel word becomes unreadable.
std::vector<Pass> preparePasses(Pix* picture);

// The rectangle of the picture as PNG bytes, for showing what was read.
core::Result<std::string> cropPng(Pix* picture, int x, int y, int width, int height);

}  // namespace postwach::ocr
