#pragma once
// The console of a command-line run: whether a stream is a terminal, its height, a line read
// with echo off, and Ctrl-C turned into a flag.

#include <atomic>
#include <string>

namespace vrx::platform {

enum class Stream { In, Out, Err };

bool IsTerminal(Stream stream);
// Rows of the terminal on stderr; 24 when unknown.
int TerminalRows();
// Reads one line from the terminal on stdin with echo off (the newline is dropped). False at
// the end of input (Ctrl-D on an empty line), which ends the prompt's line on stderr. The
// terminal is put back on every way out: a signal that ends the process (Ctrl-C, a termination
// request, a hang-up, a quit) takes its default course once echo is back, and Ctrl-Z leaves the
// terminal echoing while the program is stopped.
bool ReadLineWithoutEcho(std::string& line);
// Reads one line from stdin. False at the end of input.
bool ReadLine(std::string& line);
// From now on Ctrl-C, a termination request and a hang-up (the terminal or SSH session gone)
// add one to `count` instead of ending the process. A write to a pipe nobody reads fails
// instead of ending it.
void CatchInterrupt(std::atomic<int>& count);

}  // namespace vrx::platform
