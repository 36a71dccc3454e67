#include "platform/process.h"

#include <windows.h>

#include <climits>

#include "platform/common/exit_hooks.h"
#include "platform/win32/wide.h"

namespace vrx::platform {

void EndProcess() {
  if (RunExitHooksOnce())
    ExitProcess(0);
  for (;;)
    Sleep(INFINITE);  // another thread is ending the process
}

std::string ProgramPath() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH)
    return "";
  return Narrow(std::wstring_view(path, length));
}

int RaiseOpenFileLimit() {
  return INT_MAX;  // sockets are kernel handles, bounded only by memory
}

std::string ProgramPath(const char* fallback) {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH)
    return fallback != nullptr ? fallback : "";
  return std::string(path, length);
}

std::string HostName() {
  wchar_t name[256] = {};
  DWORD size = 256;
  if (!GetComputerNameW(name, &size))
    return {};
  return Narrow(std::wstring_view(name, size));
}

std::string UserName() {
  wchar_t name[257] = {};
  DWORD size = 257;
  if (!GetUserNameW(name, &size) || size == 0)
    return {};
  return Narrow(std::wstring_view(name, size - 1));  // the size counts the terminating zero
}

}  // namespace vrx::platform
