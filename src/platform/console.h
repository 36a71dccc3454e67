#pragma once
// The console of a command-line run: whether a stream is a terminal, its height, a line read
// with echo off, Ctrl-C turned into a flag, the arguments as UTF-8, and the stream the progress
// is written to.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
// On Windows: Ctrl-C and Ctrl-Break add one; closing the console adds two (abandon the run),
// and the process then has a few seconds to write its results before the system ends it.
void CatchInterrupt(std::atomic<int>& count);

class WakeUp;
// From now on each interrupt that CatchInterrupt counts also rings `wake` (an event loop's), so
// that a loop waiting for nothing turns and sees the count; nullptr: none. Once a call returns,
// no handler uses the wake-up given before.
void RingOnInterrupt(WakeUp* wake);

// The program's arguments after its name, as UTF-8. On Windows they are read from the wide
// command line, so that a path with non-ASCII letters survives; elsewhere they are argv.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// A closed stdout or stderr stays closed: held by something that cannot be written, so that no
// socket or file of the run takes its place and receives the results. False when it cannot be.
// On Windows the standard streams are also switched to binary, so that the output is the same
// bytes as elsewhere.
bool HoldStandardStreams();

// Where a run's progress goes. Lines may be redrawn in place (escape sequences) only where it is
// live; otherwise the writer sends plain lines.
class Console {
 public:
  virtual ~Console() = default;
  // A terminal that understands escape sequences (on Windows: a console with virtual-terminal
  // processing turned on).
  virtual bool Live() const = 0;
  // Its rows; 24 when unknown.
  virtual int Rows() const = 0;
  // Writes the text and flushes it.
  virtual void Write(std::string_view text) = 0;
  // The same for a text that a newer one under the same key may replace while it waits to be
  // written (progress of a device); written at once where nothing waits.
  virtual void WriteReplacing(uint64_t key, std::string_view text) {
    static_cast<void>(key);
    Write(text);
  }
  // A write is still under way: a redraw now would only queue behind it.
  virtual bool Busy() const { return false; }
};

// stderr as a Console. On Windows a console is switched to virtual-terminal processing here;
// where that fails the console gets plain lines.
Console& ErrorConsole();

}  // namespace vrx::platform
