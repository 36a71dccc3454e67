/*
 * Holds a process-wide count of thread starts still to fail, set by one function and used up by
 * the other.
 */
#include "platform/common/thread_start_failures.h"

#include <atomic>

#include "platform/thread.h"

namespace vrx::platform {
namespace {

std::atomic<int> failingStarts{0};

}  // namespace

void FailNextThreadStarts(int count) {
  failingStarts.store(count);
}

bool TakeInjectedThreadStartFailure() {
  int left = failingStarts.load();
  // A failed exchange reloads left, so two threads cannot take the same unit: with 1 remaining,
  // one gets true and the other ends at 0.
  while (left > 0 && !failingStarts.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

}  // namespace vrx::platform
