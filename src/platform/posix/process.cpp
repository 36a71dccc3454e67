#include "platform/process.h"

#include <unistd.h>

#include "platform/common/exit_hooks.h"

namespace vrx::platform {

void EndProcess() {
  if (RunExitHooksOnce())
    _exit(0);
  for (;;)
    pause();  // another thread is ending the process
}

}  // namespace vrx::platform
