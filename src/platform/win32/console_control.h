#pragma once
// The steps of the Windows console that the program cannot try under a test's console: what a
// control event (Ctrl-C, Ctrl-Break, closing the window) does to a run, and the prompt's echo-off
// mode with its way back. The Wine checks (tests/wine) call these with a recording console.

#include <windows.h>

#include <atomic>
#include <string>

namespace vrx::platform::win32 {

// What a control event does to a run, by the rule of the Linux signals: Ctrl-C and Ctrl-Break
// add one to `count` (the first stops the run, the second abandons it); closing the console,
// logging off or shutting down add two (the run is abandoned, its results written before the
// system ends the process). True when the event was counted.
bool CountControlEvent(DWORD event, std::atomic<int>& count);

// The handler CatchInterrupt installs: counts the event into the count it was given. Ctrl-C and
// Ctrl-Break return at once; for a closing console it waits 4.5 s, in which the abandoned run
// writes its results and ends the process, before it lets the system end it. FALSE before
// CatchInterrupt and for events it does not count.
BOOL WINAPI RunControlHandler(DWORD event);

// The console's input as the prompt uses it.
class ConsoleInput {
 public:
  virtual ~ConsoleInput() = default;
  virtual bool GetMode(DWORD& mode) = 0;
  virtual bool SetMode(DWORD mode) = 0;
  // One line as typed, without its line end; false at the end of input or when reading fails.
  virtual bool ReadLine(std::string& line) = 0;
};

// Reads a line from `input` with echo off; the mode before comes back on every way out: a
// return, and a control event that ends the process meanwhile (PromptControlHandler, installed
// while the line is read). Where the mode cannot be read (not a console) the line is read as
// it is.
bool ReadLineWithoutEcho(ConsoleInput& input, std::string& line);

// The handler of control events while a prompt reads: it gives the console its mode back and
// lets the event take its default course (the process ends). Returns FALSE.
BOOL WINAPI PromptControlHandler(DWORD event);

}  // namespace vrx::platform::win32
