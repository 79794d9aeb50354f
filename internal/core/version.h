#pragma once
#include <string_view>

namespace postwach::core {

// The release and the commit this binary was built from
// ("1.0.0+385ff5cabc12"), as recorded in every archive.
std::string_view softwareVersion();

}  // namespace postwach::core
