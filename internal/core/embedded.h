#pragma once
// A file compiled into the program by the build (see cmake/embed.cmake).
#include <span>
#include <string_view>

namespace postwach::core {

struct EmbeddedFile {
  std::string_view path;  // relative to the embedded directory's parent
  std::string_view data;
};

}  // namespace postwach::core
