#include "platform/process.h"

#include <windows.h>

#include <atomic>

namespace vrx::platform {
namespace {

constexpr int kMaxHooks = 8;
std::atomic<ExitHook> hooks[kMaxHooks];
std::atomic<int> hookCount{0};
std::atomic_flag ending = ATOMIC_FLAG_INIT;

}  // namespace

void AddExitHook(ExitHook hook) {
  int index = hookCount.fetch_add(1);
  if (index < kMaxHooks)
    hooks[index].store(hook);
}

void EndProcess() {
  // Only the first caller runs the hooks; a second thread ending at the same moment waits
  // for the first to end the process.
  if (!ending.test_and_set()) {
    int count = hookCount.load();
    for (int i = count < kMaxHooks ? count : kMaxHooks; i-- > 0;) {
      if (ExitHook hook = hooks[i].load())
        hook();
    }
    ExitProcess(0);
  }
  for (;;)
    Sleep(INFINITE);
}

}  // namespace vrx::platform
