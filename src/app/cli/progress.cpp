#include "app/cli/progress.h"

#include <ctime>

#include "app/cli/results.h"
#include "platform/clock.h"
#include "upgrade/device_steps.h"

namespace vrx::app::cli {

Progress::Progress(std::FILE* out, bool live, int rows, bool timestamps)
    : out_(out), live_(live), rows_(rows < 3 ? 3 : rows), timestamps_(timestamps) {}

namespace {

// 1024 -> "1,024".
std::string Grouped(std::size_t number) {
  std::string digits = std::to_string(number);
  for (std::size_t at = digits.size(); at > 3; at -= 3)
    digits.insert(at - 3, ",");
  return digits;
}

std::string Devices(std::size_t count) {
  return Grouped(count) + (count == 1 ? " device" : " devices");
}

}  // namespace

std::string SummaryLine(const ProgressSummary& summary) {
  if (summary.scan) {
    if (summary.finished >= summary.total)
      return "found " + Devices(summary.found) + " among " + Grouped(summary.total) +
             (summary.total == 1 ? " address" : " addresses");
    return "scanned " + Grouped(summary.finished) + " of " + Grouped(summary.total) +
           " addresses, found " + Devices(summary.found);
  }
  return "done " + std::to_string(summary.done) + ", failed " + std::to_string(summary.failed) +
         ", in flight " + std::to_string(summary.inFlight) + ", " + std::to_string(summary.bytes) +
         " bytes sent";
}

void Progress::Plain(Ipv4Address device, const std::string& text) {
  Stamped(upgrade::FormatAddress(device) + " " + Printable(text));
}

void Progress::Stamped(const std::string& text) {
  std::string stamp;
  if (timestamps_) {
    char when[32];
    const std::tm local = platform::LocalTime(std::time(nullptr));
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S ", &local);
    stamp = when;
  }
  std::fprintf(out_, "%s%s\n", stamp.c_str(), text.c_str());
  std::fflush(out_);
}

void Progress::Note(const std::string& text) {
  if (live_) {
    Erase();
    std::fprintf(out_, "%s\n", Printable(text).c_str());
    std::fflush(out_);
    return;
  }
  Stamped(Printable(text));
}

void Progress::Phase(Ipv4Address device, const std::string& text) {
  if (live_) {
    lines_[device] = text;
    return;
  }
  Plain(device, text);
}

void Progress::Finished(Ipv4Address device, const std::string& result, const std::string& message) {
  if (live_) {
    lines_.erase(device);
    return;
  }
  Plain(device, message.empty() ? result : result + ": " + message);
}

void Progress::Erase() {
  // The line below the drawn ones may hold an echoed "^C": cleared, from its first column.
  std::fputs("\r\x1b[2K", out_);
  // Back to the first drawn line, clearing each one.
  for (int i = 0; i < drawn_; ++i)
    std::fputs("\x1b[1A\x1b[2K", out_);
  drawn_ = 0;
}

void Progress::Refresh(const ProgressSummary& summary) {
  if (!live_)
    return;
  Erase();
  int room = rows_ - 2;
  int shown = 0;
  for (const auto& [device, text] : lines_) {
    if (shown == room)
      break;
    std::string line = upgrade::FormatAddress(device) + "  " + Printable(text);
    std::fprintf(out_, "%s\n", line.c_str());
    ++shown;
  }
  std::fprintf(out_, "%s%s\n", SummaryLine(summary).c_str(),
               lines_.size() > static_cast<std::size_t>(shown) ? " (more not shown)" : "");
  drawn_ = shown + 1;
  std::fflush(out_);
}

void Progress::Close() {
  if (live_) {
    Erase();
    std::fflush(out_);
  }
}

}  // namespace vrx::app::cli
