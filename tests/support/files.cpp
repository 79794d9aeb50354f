/*
 * Gives each caller a scratch directory of its own and reads files back whole, without text
 * conversion.
 */
#include "support/files.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace postwach::testing {

std::filesystem::path makeTempDir(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The process id separates test processes running side by side, the counter separates calls
  // within one.
  auto dir = std::filesystem::temp_directory_path() /
             (prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  return dir;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace postwach::testing
