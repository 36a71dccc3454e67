#include "platform/input_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/win32/wide.h"

namespace vrx::platform {

InputFile::~InputFile() {
  if (handle_ >= 0)
    _close(handle_);
}

// The path is UTF-8, opened by its wide name. Windows keeps who may read a file in its access
// list, not in mode bits: ReadableByOthers stays false.
InputFile::Opened InputFile::Open(const std::string& path) {
  const std::wstring wide = Widen(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return Opened::Directory;
  int handle = _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (handle < 0)
    return Opened::Unreadable;
  if (handle_ >= 0)
    _close(handle_);
  handle_ = handle;
  readableByOthers_ = false;
  return Opened::Yes;
}

InputFile::Opened InputFile::OpenStandardInput() {
  int handle = _dup(0);
  if (handle < 0)
    return Opened::Unreadable;
  _setmode(handle, _O_BINARY);
  if (handle_ >= 0)
    _close(handle_);
  handle_ = handle;
  readableByOthers_ = false;
  return Opened::Yes;
}

long InputFile::Read(char* data, std::size_t capacity) {
  if (handle_ < 0)
    return -1;
  constexpr std::size_t kLargestRead = 1u << 30;
  return _read(handle_, data,
               static_cast<unsigned>(capacity < kLargestRead ? capacity : kLargestRead));
}

}  // namespace vrx::platform
