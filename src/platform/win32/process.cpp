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

}  // namespace vrx::platform
