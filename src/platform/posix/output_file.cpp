#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vrx::platform {

OutputFile::~OutputFile() {
  if (fd_ >= 0)
    close(fd_);
}

bool OutputFile::Open(const std::string& path) {
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  return fd_ >= 0;
}

bool OutputFile::IsOpen() const {
  return fd_ >= 0;
}

bool OutputFile::WriteWhole(std::string_view text) {
  struct stat info = {};
  if (fstat(fd_, &info) != 0)
    return false;
  const off_t before = info.st_size;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(fd_, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0) {
      const int error = written == 0 ? ENOSPC : errno;
      // Back to the end of the last whole line; the write's error is the one to tell.
      if (ftruncate(fd_, before) != 0) {
      }
      errno = error;
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  return true;
}

namespace {

FileIdentity IdentityOf(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

}  // namespace

std::optional<FileIdentity> IdentifyFile(const std::string& path) {
  struct stat info = {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  return IdentityOf(info);
}

std::optional<FileIdentity> IdentifyStandardInput() {
  struct stat info = {};
  if (fstat(STDIN_FILENO, &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  return IdentityOf(info);
}

}  // namespace vrx::platform
