#pragma once
#include <string>
#include <string_view>

namespace postwach::core {

// Text in double quotes with backslash escapes: \" and \\, \a \b \f \n \r
// \t \v, other control characters and invalid UTF-8 bytes as \xNN, other
// non-printable characters as \uNNNN or \UNNNNNNNN. Printable characters
// (letters, marks, numbers, punctuation, symbols, the ASCII space) stay.
std::string quote(std::string_view text);

}  // namespace postwach::core
