#pragma once
// Progress of a run, on the console it is given (stderr): where that console is live a line for
// each device in progress (as many as fit) under a summary line, redrawn in place; otherwise
// plain timestamped lines, one per change of a device's phase and one per result. Device texts are
// shown as '?' where they are not printable ASCII. When the console is slow to take them, a
// device's phase line still waiting is replaced by its newer one, and a redraw of the live lines
// is left out: progress never piles up behind a paused terminal.

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "core/records.h"
#include "platform/console.h"

namespace vrx::app::cli {

// 710623 -> "710,623".
std::string Grouped(uint64_t number);

// Whether progress may be drawn live on a console that is a terminal: not where TERM says
// "dumb" (editors' shells, some CI logs), which takes no cursor movement.
bool TerminalTakesLiveLines();

// A plain line's timestamp: local time with its offset from UTC ("2027-01-02T09:12:55+01:00"),
// or "Z" where local time is UTC, as the JSON's times.
std::string PlainTimestamp(std::time_t when);

struct ProgressSummary {
  std::size_t done = 0;
  std::size_t failed = 0;
  std::size_t inFlight = 0;
  uint64_t bytes = 0;
  // A scan counts addresses, not devices: most of a network is silent.
  bool scan = false;
  std::size_t finished = 0;  // addresses done with
  std::size_t total = 0;
  std::size_t found = 0;  // devices among them
  // An upgrade counts its devices by state: `done` those upgraded or current, `failed` and
  // `skipped` apart; the others by where they are.
  bool upgrade = false;
  std::size_t skipped = 0;
  std::size_t querying = 0;
  std::size_t waiting = 0;  // for their wave, or for a slot
  std::size_t asked = 0;    // read again before the request, or waiting for the fetch
  std::size_t transferring = 0;
  std::size_t restarting = 0;  // in the restart wait or the version check
};

// "done 3, failed 1, in flight 5, 12345 bytes sent"; an upgrade's two lines "waiting 300,
// asked 2, in transfer 5, in restart/check 10" and "querying 0, done 3, failed 1, skipped 2,
// 12345 bytes sent"; a scan's "scanned 312 of 1,024
// addresses, found 2 devices", and once every address is done "found 2 devices among 1,024
// addresses".
std::string SummaryLine(const ProgressSummary& summary);

class Progress {
 public:
  // Live lines where the console is live and TERM is not "dumb", fitted to its rows; `timestamps`
  // for the plain lines (tests turn them off to compare text).
  explicit Progress(platform::Console& console, bool timestamps = true);

  // A device entered a phase ("querying", "sending the image 12345/710623", ...).
  void Phase(Ipv4Address device, const std::string& text);
  // A device has its result; it leaves the live lines.
  void Finished(Ipv4Address device, const std::string& result, const std::string& message);
  // Redraws the live lines with the summary; nothing in plain mode.
  void Refresh(const ProgressSummary& summary);
  // A line of its own that names no device (a plain line is timestamped).
  void Note(const std::string& text);
  // A message of the program's own ("vrx-upgrade: ..."), written as given, never timestamped.
  void Message(const std::string& text);
  bool IsLive() const { return live_; }
  // Clears the live lines before the results are printed, back to the first column (after a
  // "^C" that the terminal echoed).
  void Close();

 private:
  // A replaceable line is one a newer line of the same device may replace while it waits.
  void Plain(Ipv4Address device, const std::string& text, bool replaceable);
  void Stamped(const std::string& text, uint64_t key = 0);
  // The escape sequences that clear the drawn lines.
  std::string Erase();

  platform::Console& console_;
  bool live_;
  int rows_;
  bool timestamps_;
  std::map<Ipv4Address, std::string> lines_;
  int drawn_ = 0;
};

}  // namespace vrx::app::cli
