#pragma once
// The dossier's TrueType fonts in a libharu document. Each file is read
// once per process and kept in memory without the tables a PDF does not
// need; every document embeds only the glyphs and widths it uses.
#include <hpdf.h>

#include <set>
#include <string>

#include "core/error.h"

namespace postwach::dossier {

// Loads `file` into `pdf` as an embedded font with libharu's UTF-8
// encoding (HPDF_UseUTFEncodings must have been called). `index` makes the
// subset's tag ("PWDAAA", "PWDAAB", …) unique within the document.
core::Result<HPDF_Font> embedFont(HPDF_Doc pdf, const std::string& file, int index);

// libharu lists the width of every character the font has, uncompressed,
// and a glyph map as long as its character map. Both are cut down to the
// characters the document uses; call it after the last text is drawn.
core::Status keepOnlyUsed(HPDF_Font font, const std::set<char32_t>& used);

}  // namespace postwach::dossier
