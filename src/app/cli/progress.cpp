#include "app/cli/progress.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "app/cli/results.h"
#include "core/ipv4.h"
#include "platform/clock.h"

namespace vrx::app::cli {

bool TerminalTakesLiveLines() {
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

std::string Grouped(uint64_t number) {
  std::string digits = std::to_string(number);
  for (std::size_t at = digits.size(); at > 3; at -= 3)
    digits.insert(at - 3, ",");
  return digits;
}

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
long long DaysFromCivil(long long year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<long long>(dayOfEra) - 719468;
}

}  // namespace

std::string PlainTimestamp(std::time_t when) {
  const std::tm local = platform::LocalTime(when);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  // The offset from UTC: the local fields read as UTC, less the time itself (strftime's %z is
  // a zone's name on some C libraries).
  const long long asUtc =
      DaysFromCivil(local.tm_year + 1900LL, static_cast<unsigned>(local.tm_mon + 1),
                    static_cast<unsigned>(local.tm_mday)) *
          86400 +
      local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec;
  const long long minutes = (asUtc - static_cast<long long>(when)) / 60;
  if (minutes == 0)
    return std::string(text) + "Z";
  // Offsets lie within a day.
  const int magnitude = static_cast<int>((minutes < 0 ? -minutes : minutes) % (24 * 60));
  const std::string hours = std::to_string(magnitude / 60);
  const std::string rest = std::to_string(magnitude % 60);
  return std::string(text) + (minutes < 0 ? "-" : "+") + (hours.size() < 2 ? "0" : "") + hours +
         ":" + (rest.size() < 2 ? "0" : "") + rest;
}

Progress::Progress(platform::Console& console, bool timestamps)
    : console_(console),
      live_(console.Live() && TerminalTakesLiveLines()),
      rows_(live_ && console.Rows() > 3 ? console.Rows() : 3),
      timestamps_(timestamps) {}

namespace {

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
  // Two lines, each short enough for an 80-column terminal with four-digit counts.
  if (summary.upgrade)
    return "waiting " + std::to_string(summary.waiting) + ", asked " +
           std::to_string(summary.asked) + ", in transfer " + std::to_string(summary.transferring) +
           ", in restart/check " + std::to_string(summary.restarting) + "\nquerying " +
           std::to_string(summary.querying) + ", done " + std::to_string(summary.done) +
           ", failed " + std::to_string(summary.failed) + ", skipped " +
           std::to_string(summary.skipped) + ", " + Grouped(summary.bytes) + " bytes sent";
  return "done " + std::to_string(summary.done) + ", failed " + std::to_string(summary.failed) +
         ", in flight " + std::to_string(summary.inFlight) + ", " + Grouped(summary.bytes) +
         " bytes sent";
}

void Progress::Plain(Ipv4Address device, const std::string& text, bool replaceable) {
  Stamped(FormatIpv4(device) + " " + Printable(text), replaceable ? uint64_t{device} + 1 : 0);
}

void Progress::Stamped(const std::string& text, uint64_t key) {
  std::string stamp;
  if (timestamps_) {
    stamp = PlainTimestamp(std::time(nullptr)) + " ";
  }
  if (key != 0)
    console_.WriteReplacing(key, stamp + text + "\n");
  else
    console_.Write(stamp + text + "\n");
}

void Progress::Message(const std::string& text) {
  console_.Write(live_ ? Erase() + text : text);
}

void Progress::Note(const std::string& text) {
  if (live_) {
    std::string drawn = Erase();
    console_.Write(drawn + Printable(text) + "\n");
    return;
  }
  Stamped(Printable(text));
}

void Progress::Phase(Ipv4Address device, const std::string& text) {
  if (live_) {
    lines_[device] = text;
    return;
  }
  Plain(device, text, true);
}

void Progress::Finished(Ipv4Address device, const std::string& result, const std::string& message) {
  if (live_) {
    lines_.erase(device);
    return;
  }
  Plain(device, message.empty() ? result : result + ": " + message, false);
}

std::string Progress::Erase() {
  // The line below the drawn ones may hold an echoed "^C": cleared, from its first column.
  std::string text = "\r\x1b[2K";
  // Back to the first drawn line, clearing each one.
  for (int i = 0; i < drawn_; ++i)
    text += "\x1b[1A\x1b[2K";
  // The count is reset here, so the caller has to write the returned text, or the old lines stay
  // on screen.
  drawn_ = 0;
  return text;
}

void Progress::Refresh(const ProgressSummary& summary) {
  // A console still busy with the last redraw gets none: the next one shows the news.
  if (!live_ || console_.Busy())
    return;
  std::string text = Erase();
  const std::string footer = SummaryLine(summary);
  const int footerRows = 1 + static_cast<int>(std::count(footer.begin(), footer.end(), '\n'));
  int room = rows_ - 1 - footerRows;
  int shown = 0;
  for (const auto& [device, line] : lines_) {
    if (shown == room)
      break;
    text += FormatIpv4(device) + "  " + Printable(line) + "\n";
    ++shown;
  }
  text +=
      footer + (lines_.size() > static_cast<std::size_t>(shown) ? " (more not shown)" : "") + "\n";
  drawn_ = shown + footerRows;
  console_.Write(text);
}

void Progress::Close() {
  if (live_)
    console_.Write(Erase());
}

}  // namespace vrx::app::cli
