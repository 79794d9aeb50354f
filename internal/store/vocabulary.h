#pragma once
// Reading the domain's fixed vocabularies from text columns. Private to the
// store's sources.
#include <optional>
#include <string>
#include <string_view>

#include "core/domain.h"
#include "core/quote.h"
#include "store/pg.h"

namespace postwach::store::detail {

// The word in column col as its enumerator. A word the program does not
// know makes the row unreadable: a scan error, never a guess.
template <class E>
E knownWord(const Row& r, int col, std::optional<E> (*parse)(std::string_view),
            std::string_view what) {
  std::string text = r.text(col);
  if (std::optional<E> value = parse(text)) return *value;
  throw ScanError{"unknown " + std::string(what) + " " + core::quote(text)};
}

}  // namespace postwach::store::detail
