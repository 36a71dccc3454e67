#include "platform/common/interrupt_ring.h"

#include <atomic>
#include <thread>

#include "platform/console.h"
#include "platform/poll.h"

namespace vrx::platform {
namespace {

// Lock-free atomics only: the handler may run as a signal handler on any thread.
std::atomic<WakeUp*> g_wake{nullptr};
std::atomic<int> g_ringing{0};

}  // namespace

void RingInterruptWakeUp() {
  g_ringing.fetch_add(1);
  if (WakeUp* wake = g_wake.load())
    wake->Ring();
  g_ringing.fetch_sub(1);
}

void RingOnInterrupt(WakeUp* wake) {
  g_wake.store(wake);
  // A handler that took the old one finishes with it before its owner may let it go.
  while (g_ringing.load() != 0)
    std::this_thread::yield();
}

}  // namespace vrx::platform
