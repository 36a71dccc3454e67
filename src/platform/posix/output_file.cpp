#include "platform/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vrx::platform {

OutputFile::~OutputFile() {
  if (fd_ >= 0)
    close(fd_);
}

bool OutputFile::Open(const std::string& path) {
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd_ >= 0;
}

bool OutputFile::IsOpen() const {
  return fd_ >= 0;
}

bool OutputFile::WriteWhole(std::string_view text) {
  const off_t before = lseek(fd_, 0, SEEK_CUR);
  if (before < 0)
    return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(fd_, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0) {
      const int error = written == 0 ? ENOSPC : errno;
      // Back to the end of the last whole line.
      if (ftruncate(fd_, before) != 0 || lseek(fd_, before, SEEK_SET) < 0) {
        // Nothing more can be done: the error of the write is the one to tell.
      }
      errno = error;
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace vrx::platform
