#include "app/cli/progress.h"

#include <ctime>

#include "app/cli/results.h"
#include "platform/clock.h"
#include "upgrade/device_steps.h"

namespace vrx::app::cli {

Progress::Progress(std::FILE* out, bool live, int rows, bool timestamps)
    : out_(out), live_(live), rows_(rows < 3 ? 3 : rows), timestamps_(timestamps) {}

void Progress::Plain(Ipv4Address device, const std::string& text) {
  std::string stamp;
  if (timestamps_) {
    char when[32];
    const std::tm local = platform::LocalTime(std::time(nullptr));
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S ", &local);
    stamp = when;
  }
  std::fprintf(out_, "%s%s %s\n", stamp.c_str(), upgrade::FormatAddress(device).c_str(),
               Printable(text).c_str());
  std::fflush(out_);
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
  std::fprintf(out_, "done %zu, failed %zu, in flight %zu, %llu bytes sent%s\n", summary.done,
               summary.failed, summary.inFlight, static_cast<unsigned long long>(summary.bytes),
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
