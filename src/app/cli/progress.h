#pragma once
// Progress of a run, on stderr: on a terminal a live line for each device in progress (as many
// as fit) under a summary line, redrawn in place; otherwise plain timestamped lines, one per
// change of a device's phase and one per result. Device texts are shown as '?' where they are
// not printable ASCII.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "core/records.h"

namespace vrx::app::cli {

struct ProgressSummary {
  std::size_t done = 0;
  std::size_t failed = 0;
  std::size_t inFlight = 0;
  uint64_t bytes = 0;
};

class Progress {
 public:
  // `live`: redraw lines on a terminal of `rows` rows; `timestamps` for the plain lines
  // (tests turn them off to compare text).
  Progress(std::FILE* out, bool live, int rows, bool timestamps = true);

  // A device entered a phase ("querying", "sending the image 12345/710623", ...).
  void Phase(Ipv4Address device, const std::string& text);
  // A device has its result; it leaves the live lines.
  void Finished(Ipv4Address device, const std::string& result, const std::string& message);
  // Redraws the live lines with the summary; nothing in plain mode.
  void Refresh(const ProgressSummary& summary);
  bool IsLive() const { return live_; }
  // Clears the live lines before the results are printed.
  void Close();

 private:
  void Plain(Ipv4Address device, const std::string& text);
  void Erase();

  std::FILE* out_;
  bool live_;
  int rows_;
  bool timestamps_;
  std::map<Ipv4Address, std::string> lines_;
  int drawn_ = 0;
};

}  // namespace vrx::app::cli
