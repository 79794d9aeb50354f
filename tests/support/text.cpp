/*
 * Substring search, counting and upper-casing on plain bytes.
 */
#include "support/text.h"

#include <cctype>

namespace postwach::testing {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Moving on by one character, not by the length of part, finds overlaps: "aa" occurs twice in
  // "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace postwach::testing
