#include "platform/input_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrx::platform {

InputFile::~InputFile() {
  if (handle_ >= 0)
    close(handle_);
}

InputFile::Opened InputFile::Open(const std::string& path) {
  int handle = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle < 0)
    return errno == EISDIR ? Opened::Directory : Opened::Unreadable;
  struct stat info = {};
  if (fstat(handle, &info) != 0) {
    close(handle);
    return Opened::Unreadable;
  }
  // Opening a directory read-only succeeds on POSIX, so the open call alone does not reveal one.
  if (S_ISDIR(info.st_mode)) {
    close(handle);
    return Opened::Directory;
  }
  // The earlier file is let go only now, so a failed Open leaves it readable.
  if (handle_ >= 0)
    close(handle_);
  handle_ = handle;
  readableByOthers_ = S_ISREG(info.st_mode) && (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
  return Opened::Yes;
}

InputFile::Opened InputFile::OpenStandardInput() {
  int handle = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (handle < 0)
    return Opened::Unreadable;
  if (handle_ >= 0)
    close(handle_);
  handle_ = handle;
  readableByOthers_ = false;
  return Opened::Yes;
}

long InputFile::Read(char* data, std::size_t capacity) {
  if (handle_ < 0)
    return -1;
  for (;;) {
    ssize_t got = read(handle_, data, capacity);
    // Only a read interrupted by a signal is repeated; end of file (0) and other errors (-1) go to
    // the caller.
    if (got >= 0 || errno != EINTR)
      return static_cast<long>(got);
  }
}

}  // namespace vrx::platform
