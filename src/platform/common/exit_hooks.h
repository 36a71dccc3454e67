#pragma once
// The exit-hook list behind AddExitHook, shared by every platform's EndProcess.

namespace vrx::platform {

// Runs the registered hooks, newest first, and returns true for the first caller only; any
// later caller gets false at once and must wait for the first to end the process.
bool RunExitHooksOnce();

}  // namespace vrx::platform
