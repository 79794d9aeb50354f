#pragma once
// Files the service writes: uploaded images and evidence dossiers.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace postwach::core {

// An error naming what failed, with the text of errno.
core::Error systemError(const std::string& what);

// Creates dir and its missing parents with the given permissions.
core::Status makeDirectories(const std::filesystem::path& dir, mode_t mode);

struct FileContent {
  std::string bytes;
  std::chrono::system_clock::time_point modified;
};
// The whole file and its modification time; on failure the errno value,
// EFBIG for a file of more than `limit` bytes.
std::expected<FileContent, int> readWholeFile(const std::string& path,
                                              std::size_t limit = SIZE_MAX);

// A file that appears under its name only once it is complete and on disk.
// It is written under a temporary name in the same directory, created
// exclusively; commit() flushes it and links it to its final name, which
// must not exist yet (an existing file is never replaced). Until commit()
// succeeds the destructor removes the temporary file, so a failure on any
// way out leaves nothing behind.
class NewFile {
 public:
  static core::Result<NewFile> create(const std::filesystem::path& dir, const std::string& name,
                                      mode_t mode);
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile();

  core::Status write(std::string_view bytes);
  core::Status commit();
  const std::string& path() const { return path_; }

 private:
  NewFile(std::filesystem::path dir, std::string path, std::string tempPath, int fd)
      : dir_(std::move(dir)), path_(std::move(path)), tempPath_(std::move(tempPath)), fd_(fd) {}
  std::filesystem::path dir_;
  std::string path_;
  std::string tempPath_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace postwach::core
