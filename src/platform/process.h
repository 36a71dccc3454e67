#pragma once
// The process's limit of open files, and ending the process. Every way the wizard ends goes through
// EndProcess, from any thread, with exit code 0. Hooks registered beforehand run first (the
// terminal interface restores the terminal in one).

#include <string>

namespace vrx::platform {

// The running program's file, as an absolute path with links resolved; empty when unknown.
std::string ProgramPath();

using ExitHook = void (*)();

// Registers a hook to run, once, before the process ends. At most 8 hooks.
void AddExitHook(ExitHook hook);

// Runs the exit hooks and ends the whole process, every thread, with exit code 0.
[[noreturn]] void EndProcess();

// Raises the process's limit of open files (sockets included) to the most it may hold, and
// returns that limit; where sockets count against no such limit, a large number.
int RaiseOpenFileLimit();

// The path of the running program's file, or `fallback` when the system does not say.
std::string ProgramPath(const char* fallback);

// This computer's name, and the name of the user the process runs as (its effective user);
// empty when the system does not say.
std::string HostName();
std::string UserName();

}  // namespace vrx::platform
