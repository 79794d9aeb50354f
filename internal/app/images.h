#pragma once
// Still images uploaded with a check or as proof of a Story's insights, and
// where they are kept.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/domain.h"
#include "core/error.h"

namespace postwach::app {

// The largest still image accepted, and read back for a dossier.
inline constexpr std::size_t kMaxImageBytes = 8 << 20;

struct Image {
  std::string_view data;  // into the request body
  std::string extension;  // ".JPG", ".png", or ".bin"
  std::string sha256Hex;
};

// A file name's extension as it is kept on disk: a dot and up to ten ASCII
// letters and digits, or ".bin" for anything else.
std::string imageExtension(std::string_view fileName);

// Writes the image into assetDir and returns its path: the submission's ID
// for the check's own image, with purpose and time for later ones. The file
// is new (an existing file or link of that name is an error) and flushed.
core::Result<std::string> writeImageFile(const std::string& assetDir, std::string_view submissionID,
                                         core::AssetPurpose purpose, const Image& image);

}  // namespace postwach::app
