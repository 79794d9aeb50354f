#pragma once
// Story-sized pictures (1080 × 1920) with text drawn on them at test time,
// as creators put it on a Story: white letters with a dark shadow over a
// coloured or photo-like background, or dark letters on a light one.
#include <string>
#include <vector>

namespace postwach::testing {

enum class Backdrop { Colour, Photo, Light };

struct PictureText {
  std::string text;  // UTF-8
  int size;          // letter height in pixels (the font's em size)
  int x, y;          // left edge and top of the text line
  bool bold = true;
};

struct StoryPicture {
  Backdrop backdrop = Backdrop::Colour;
  std::vector<PictureText> texts;
  int width = 1080, height = 1920;
};

// The picture as PNG bytes. Throws when the font cannot be loaded.
std::string drawStoryPng(const StoryPicture& picture);

}  // namespace postwach::testing
