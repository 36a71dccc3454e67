#pragma once
// The injected thread-start failures behind FailNextThreadStarts, shared by every platform.

namespace vrx::platform {

// True when this start is to fail on purpose; each such start uses up one.
bool TakeInjectedThreadStartFailure();

}  // namespace vrx::platform
