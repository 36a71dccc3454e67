#include "platform/process.h"

#include <windows.h>

#include <climits>

#include "platform/common/exit_hooks.h"

namespace vrx::platform {

void EndProcess() {
  if (RunExitHooksOnce())
    ExitProcess(0);
  for (;;)
    Sleep(INFINITE);  // another thread is ending the process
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

}  // namespace vrx::platform
