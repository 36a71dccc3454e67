#pragma once
// Ending the process. Every way the wizard ends goes through EndProcess, from any thread, with
// exit code 0. Hooks registered beforehand run first (the terminal interface restores the
// terminal in one).

namespace vrx::platform {

using ExitHook = void (*)();

// Registers a hook to run, once, before the process ends. At most 8 hooks.
void AddExitHook(ExitHook hook);

// Runs the exit hooks and ends the whole process, every thread, with exit code 0.
[[noreturn]] void EndProcess();

}  // namespace vrx::platform
