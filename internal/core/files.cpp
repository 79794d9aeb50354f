#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace postwach::core {
namespace {

core::Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("write " + path));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// Makes a directory entry durable: fsync of the directory itself.
core::Status syncDirectory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open " + dir.string()));
  core::Status synced;
  if (::fsync(fd) != 0) synced = std::unexpected(systemError("fsync " + dir.string()));
  ::close(fd);
  return synced;
}

}  // namespace

core::Error systemError(const std::string& what) {
  return core::Error(what + ": " + std::strerror(errno));
}

core::Status makeDirectories(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(systemError("mkdir " + partial.string()));
    }
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::unexpected(core::Error("mkdir " + dir.string() + ": not a directory"));
  }
  return {};
}

std::expected<FileContent, int> readWholeFile(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(fd);
    return std::unexpected(error);
  }
  FileContent content;
  content.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    ::close(fd);
    return std::unexpected(EFBIG);
  }
  content.bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > limit - content.bytes.size()) {  // grew while read
      ::close(fd);
      return std::unexpected(EFBIG);
    }
    content.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

core::Result<NewFile> NewFile::create(const std::filesystem::path& dir, const std::string& name,
                                      mode_t mode) {
  std::string path = (dir / name).lexically_normal().string();
  std::string tempPath = (dir / ("." + name + ".tmp")).lexically_normal().string();
  int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(systemError("open " + tempPath));
  return NewFile(dir, std::move(path), std::move(tempPath), fd);
}

NewFile::NewFile(NewFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      path_(std::move(other.path_)),
      tempPath_(std::move(other.tempPath_)),
      fd_(other.fd_),
      committed_(other.committed_) {
  other.fd_ = -1;
  other.committed_ = true;
}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(tempPath_.c_str());
}

core::Status NewFile::write(std::string_view bytes) { return writeAll(fd_, bytes, tempPath_); }

core::Status NewFile::commit() {
  if (::fsync(fd_) != 0) return std::unexpected(systemError("fsync " + tempPath_));
  int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) return std::unexpected(systemError("close " + tempPath_));
  // link() refuses an existing target, where rename() would replace it.
  if (::link(tempPath_.c_str(), path_.c_str()) != 0) {
    return std::unexpected(systemError("link " + path_));
  }
  committed_ = true;
  ::unlink(tempPath_.c_str());
  if (auto ok = syncDirectory(dir_); !ok) {
    ::unlink(path_.c_str());
    committed_ = false;
    return ok;
  }
  return {};
}

}  // namespace postwach::core
