#pragma once
// The label in the picture: the words a text recogniser read in a post's
// still image, searched with the caption's own marker rules. A Story has no
// caption under it, so its label stands in the picture.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "extract/engine.h"

namespace postwach::extract {

// A rectangle in pixels of the picture as uploaded.
struct PictureBox {
  int x = 0, y = 0, width = 0, height = 0;
};

struct PictureWord {
  std::string text;     // UTF-8, as recognised
  int confidence = 0;   // the recogniser's, 0 to 100
  PictureBox box;
};

// Reads the words of a still image. Implementations may take long, so the
// caller gives a time limit; ctx stops the wait when the client goes away.
class PictureReader {
 public:
  virtual ~PictureReader() = default;
  virtual core::Result<std::vector<PictureWord>> Read(const core::Context& ctx,
                                                      std::string_view imageBytes,
                                                      std::chrono::milliseconds limit) const = 0;
};

// The confidence a recognised label needs before it counts, measured on
// drawn Story pictures (README, "Text in the picture").
inline constexpr int kDefaultMinLabelConfidence = 70;

struct PictureLabel {
  bool found = false;     // a clean label with at least the minimum confidence
  std::string wording;    // as recognised, of the words that make the label
  int confidence = 0;     // the least confident of those words
  PictureBox box;         // around them
  bool negated = false;   // "keine Werbung", "unbezahlte Werbung" in the picture
  bool englishOnly = false;  // the label is English only ("#ad")
  bool inHashtags = false;   // the label is buried in a block of hashtags
};

// The label among words, read with the caption's marker rules: label
// words, hashtags, negations and word boundaries. A label word with one
// wrong or wrongly cased letter ("VErBUNG") is still the label; a label
// inside a longer word ("Bewerbung") never is. All of the picture is in
// view at once, so nothing in it is behind "… mehr".
PictureLabel findPictureLabel(const std::vector<PictureWord>& words, int minConfidence);

// Adds what the picture shows to a caption's extraction and writes its
// payload again. A denial in the picture counts like one in the caption.
void addPictureFacts(Result& result, const PictureLabel& label);

// "x,y,w,h" as kept in the facts, and back; a malformed text gives nothing.
std::string regionText(const PictureBox& box);
std::optional<PictureBox> parseRegion(std::string_view text);

}  // namespace postwach::extract
