#include "platform/output_file.h"

#include <windows.h>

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
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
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
  // Lines go after what the file holds.
  LARGE_INTEGER before{};
  const LARGE_INTEGER zero{};
  if (SetFilePointerEx(handle, zero, &before, FILE_END) == 0) {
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

namespace {

std::optional<FileIdentity> IdentityOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info = {};
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr ||
      GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

std::optional<FileIdentity> IdentifyFile(const std::string& path) {
  // No access asked for: only its attributes are read. A folder opens only with backup
  // semantics.
  HANDLE handle =
      CreateFileW(Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return std::nullopt;
  std::optional<FileIdentity> identity = IdentityOf(handle);
  CloseHandle(handle);
  return identity;
}

std::optional<FileIdentity> IdentifyStandardInput() {
  return IdentityOf(GetStdHandle(STD_INPUT_HANDLE));
}

}  // namespace vrx::platform
