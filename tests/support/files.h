#pragma once
// Files and directories in tests.
#include <filesystem>
#include <string>

namespace postwach::testing {

// A new, empty directory under the system's temporary directory.
std::filesystem::path makeTempDir(const std::string& prefix);

// The whole file as bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

}  // namespace postwach::testing
