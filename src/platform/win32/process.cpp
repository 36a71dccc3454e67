#include "platform/process.h"

#include <windows.h>

#include "platform/common/exit_hooks.h"

namespace vrx::platform {

void EndProcess() {
  if (RunExitHooksOnce())
    ExitProcess(0);
  for (;;)
    Sleep(INFINITE);  // another thread is ending the process
}

}  // namespace vrx::platform
