#include "platform/output_file.h"

#include <cerrno>

#include "platform/win32/wide.h"

namespace vrx::platform {
namespace {

int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    default:
      return EIO;
  }
}

}  // namespace

OutputFile::~OutputFile() {
  if (handle_ != nullptr)
    CloseHandle(static_cast<HANDLE>(handle_));
}

bool OutputFile::Open(const std::string& path) {
  HANDLE handle = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = ErrnoOf(GetLastError());
    return false;
  }
  handle_ = handle;
  return true;
}

bool OutputFile::IsOpen() const {
  return handle_ != nullptr;
}

bool OutputFile::WriteWhole(std::string_view text) {
  HANDLE handle = static_cast<HANDLE>(handle_);
  LARGE_INTEGER before{};
  const LARGE_INTEGER zero{};
  if (SetFilePointerEx(handle, zero, &before, FILE_CURRENT) == 0) {
    errno = ErrnoOf(GetLastError());
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const std::size_t left = text.size() - done;
    const DWORD chunk = left > 0x10000000u ? 0x10000000u : static_cast<DWORD>(left);
    DWORD written = 0;
    const BOOL ok = WriteFile(handle, text.data() + done, chunk, &written, nullptr);
    if (ok == 0 || written == 0) {
      const int error = ok == 0 ? ErrnoOf(GetLastError()) : ENOSPC;
      // Back to the end of the last whole line.
      SetFilePointerEx(handle, before, nullptr, FILE_BEGIN);
      SetEndOfFile(handle);
      errno = error;
      return false;
    }
    done += written;
  }
  return true;
}

}  // namespace vrx::platform
