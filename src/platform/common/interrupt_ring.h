#pragma once
// The wake-up that the interrupt handlers ring after counting (RingOnInterrupt in console.h).

namespace vrx::platform {

// Rings the wake-up set by RingOnInterrupt, if any. Safe in a signal handler.
void RingInterruptWakeUp();

}  // namespace vrx::platform
