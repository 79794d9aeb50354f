#pragma once
// Looking at page and log text in tests.
#include <cstddef>
#include <string>

namespace postwach::testing {

bool contains(const std::string& text, const std::string& part);
// How often part occurs in text, overlapping occurrences included.
std::size_t occurrences(const std::string& text, const std::string& part);
// Text with its ASCII letters in upper case.
std::string upper(std::string text);

}  // namespace postwach::testing
