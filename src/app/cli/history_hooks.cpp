/*
 * Lists the plan's marked devices by asking the note function about each in turn.
 */
#include "app/cli/history_hooks.h"

#include "core/ipv4.h"

namespace vrx::app::cli {

std::string PlanMarkLines(const HistoryHooks& hooks, const std::vector<DeviceResult>& devices,
                          std::size_t listed) {
  if (!hooks.deviceNote)
    return "";
  std::string lines;
  std::size_t marked = 0;
  for (const DeviceResult& device : devices) {
    const std::string note = hooks.deviceNote(device);
    if (note.empty())
      continue;
    // Counted even when not listed: 15 notes with 12 listed end in "... and 3 more".
    if (++marked <= listed)
      lines += "  " + FormatIpv4(device.address) + ": " + note + "\n";
  }
  if (marked > listed)
    lines += "  ... and " + std::to_string(marked - listed) + " more\n";
  return lines;
}

}  // namespace vrx::app::cli
