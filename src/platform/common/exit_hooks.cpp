/*
 * Keeps a fixed table of exit hooks, filled in order of registration and run backwards by
 * whichever caller first sets the ending flag.
 */
#include "platform/common/exit_hooks.h"

#include <atomic>

#include "platform/process.h"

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

bool RunExitHooksOnce() {
  if (ending.test_and_set())
    return false;
  int count = hookCount.load();
  // Registrations beyond the table still raise the count, so it is capped: after 10 calls the loop
  // starts at index 7.
  for (int i = count < kMaxHooks ? count : kMaxHooks; i-- > 0;) {
    if (ExitHook hook = hooks[i].load())
      hook();
  }
  return true;
}

}  // namespace vrx::platform
