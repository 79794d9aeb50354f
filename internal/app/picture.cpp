/*
 * Cuts the recognised label out of a check's still image. pictureLabelCrop goes from the user's
 * submission to its facts, then to the stored file, and hands the bytes to labelCrop, which works
 * without the store. The region is clamped to the decoded picture before anything is cropped, so
 * stored facts that do not fit the image end in an error.
 */
#include "app/picture.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstdint>

#include "app/images.h"
#include "app/submissions.h"
#include "core/files.h"
#include "core/sha256.h"
#include "extract/engine.h"
#include "extract/picture.h"
#include "ocr/prepare.h"
#include "store/store.h"

namespace postwach::app {

core::Result<std::string> labelCrop(std::string_view imageBytes, const rules::Facts& facts) {
  // A region that cannot be parsed is treated like a missing label. Both are settled before the
  // image is decoded.
  std::optional<extract::PictureBox> region = extract::parseRegion(facts.PictureDisclosureRegion);
  if (!facts.PictureDisclosurePresent || !region) {
    return std::unexpected(core::userError("Im Standbild wurde keine Kennzeichnung erkannt",
                                           core::ErrorKind::NotFound));
  }
  auto picture = ocr::decodePicture(imageBytes, kMaxImageBytes);
  if (!picture) {
    return std::unexpected(
        core::failedStep("Standbild konnte nicht gelesen werden", std::move(picture.error())));
  }
  // Half the label's height on every side, so that what stands next to it
  // can be seen too; cut to the picture, in wide numbers, since the region
  // comes from stored facts.
  const std::int64_t width = pixGetWidth(picture->get()), height = pixGetHeight(picture->get());
  // At least 8 pixels, so a small label gets some surroundings too: a height of 40 gives 20, a
  // height of 10 gives 8 rather than 5.
  const std::int64_t margin = std::max<std::int64_t>(8, region->height / 2);
  const std::int64_t left = std::max<std::int64_t>(0, region->x - margin);
  const std::int64_t top = std::max<std::int64_t>(0, region->y - margin);
  const std::int64_t right = std::min<std::int64_t>(width, std::int64_t{region->x} + region->width + margin);
  const std::int64_t bottom = std::min<std::int64_t>(height, std::int64_t{region->y} + region->height + margin);
  // Clamping turns a region outside the picture inside out: with a width of 500, x at 600 and a
  // margin of 20, left is 580 and right at most 500. Past this test both sizes are positive and
  // within the picture, so the casts to int below lose nothing.
  if (left >= right || top >= bottom) {
    return std::unexpected(core::userError("Die erkannte Stelle liegt nicht im Standbild",
                                           core::ErrorKind::NotFound));
  }
  auto png = ocr::cropPng(picture->get(), static_cast<int>(left), static_cast<int>(top),
                          static_cast<int>(right - left), static_cast<int>(bottom - top));
  if (!png) {
    return std::unexpected(
        core::failedStep("Ausschnitt konnte nicht erstellt werden", std::move(png.error())));
  }
  return png;
}

core::Result<std::string> pictureLabelCrop(const core::Context& ctx, store::Operations& store,
                                           const store::User& user, std::string_view id) {
  auto own = ownSubmission(ctx, store, user, id);
  if (!own) return std::unexpected(std::move(own.error()));
  auto facts = checkedFacts(ctx, store, *own);
  if (!facts) return std::unexpected(std::move(facts.error()));
  // labelCrop returns its NotFound before it looks at the bytes, so the empty image is never
  // decoded and no asset is loaded.
  if (!facts->PictureDisclosurePresent) return labelCrop("", *facts);
  auto asset = store.GetLatestAssetForSubmission(ctx, own->ID);
  if (!asset) {
    return std::unexpected(
        core::failedStep("Standbild konnte nicht geladen werden", std::move(asset.error())));
  }
  auto file = core::readWholeFile(asset->Path, kMaxImageBytes);
  // The hash ties the file to its row: one changed on disk since is refused with the same message
  // as one that cannot be read, instead of showing a crop of a different image.
  if (!file || core::sha256Hex(file->bytes) != asset->SHA256) {
    return std::unexpected(core::userError("Das Standbild ist nicht mehr lesbar",
                                           core::ErrorKind::Internal));
  }
  return labelCrop(file->bytes, *facts);
}

}  // namespace postwach::app
