#pragma once
// Text recognition with Tesseract on a small pool of threads of its own:
// recognising a Story picture takes about a second of CPU, which must not
// hold the workers that serve pages. Each thread keeps one recogniser,
// loaded once, since loading the language data costs more than a reading.
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "extract/picture.h"

namespace postwach::ocr {

// The largest picture the recogniser decodes; the same as an upload.
inline constexpr std::size_t kMaxPictureBytes = 8 << 20;

class Recognizer final : public extract::PictureReader {
 public:
  // Starts threads threads (at least one) that load the German and English
  // language data at once.
  explicit Recognizer(int threads);
  ~Recognizer() override;
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // Waits until the first thread has loaded its recogniser; the error says
  // why none could be loaded (every reading then fails with it).
  core::Status ready() const;

  // Decodes and reads the picture on one of the pool's threads. Gives up
  // when limit has passed since the call (the reading in progress stops
  // too) or when ctx is stopped.
  core::Result<std::vector<extract::PictureWord>> Read(
      const core::Context& ctx, std::string_view imageBytes,
      std::chrono::milliseconds limit) const override;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// One reading on the calling thread with a recogniser of its own, for the
// benchmark: decoding, every preparation pass and recognition.
core::Result<std::vector<extract::PictureWord>> readOnce(std::string_view imageBytes);

}  // namespace postwach::ocr
