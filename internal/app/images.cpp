/*
 * Names a still image and writes it to the asset directory. The name is built from the
 * submission's ID, the purpose and the extension, and the path returned is the one a later read
 * needs. Directory and file errors come back as failed steps.
 */
#include "app/images.h"

#include <algorithm>
#include <chrono>

#include "core/files.h"

namespace postwach::app {

std::string imageExtension(std::string_view fileName) {
  // Only the part after the last dot counts: "a.tar.gz" gives ".gz", while "a." and a name without
  // a dot give ".bin". Case is kept. Since only letters and digits pass, no path separator can
  // reach the stored name.
  std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return ".bin";
  std::string_view ext = fileName.substr(dot + 1);
  bool plain = !ext.empty() && ext.size() <= 10 && std::ranges::all_of(ext, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  return plain ? "." + std::string(ext) : ".bin";
}

core::Result<std::string> writeImageFile(const std::string& assetDir, std::string_view submissionID,
                                         core::AssetPurpose purpose, const Image& image) {
  if (auto ok = core::makeDirectories(assetDir, 0750); !ok) {
    return std::unexpected(core::failedStep("Asset-Verzeichnis konnte nicht angelegt werden",
                                            std::move(ok.error())));
  }
  std::string name(submissionID);
  // The initial image has no time in its name, so writing it twice with the same extension fails;
  // later images differ by their nanoseconds.
  if (purpose != core::AssetPurpose::Initial) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    name += "-" + std::string(core::toText(purpose)) + "-" + std::to_string(nanos.count());
  }
  name += image.extension;
  // Like a dossier: created exclusively (no link followed, nothing
  // replaced) and on disk under its name before the row that names it
  // commits.
  auto file = core::NewFile::create(assetDir, name, 0640);
  core::Status written = file ? file->write(image.data) : std::unexpected(file.error());
  // Committed only after a complete write; an error from any of the three steps leaves through the
  // one exit below.
  if (written) written = file->commit();
  if (!written) {
    return std::unexpected(core::failedStep("Standbild konnte nicht gespeichert werden",
                                            std::move(written.error())));
  }
  return file->path();
}

}  // namespace postwach::app
