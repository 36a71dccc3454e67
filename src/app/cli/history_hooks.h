#pragma once
// What the history adds to an upgrade run: the lines said with its plan when it resumes an
// earlier run, a note on each device whose unit changed since the history's last reading of
// its address (or whose state the resumed run left unknown), the devices that resuming leaves
// alone when they run the image's version, and the run it resumes (for its run record).

#include <functional>
#include <string>
#include <vector>

#include "app/cli/results.h"
#include "core/records.h"

namespace vrx::app::cli {

struct HistoryHooks {
  std::string planHeading;  // said first with the plan; empty: none
  // A device's note, given its first status query's result; empty: nothing to mark.
  std::function<std::string(const DeviceResult&)> deviceNote;
  // Current when they run the image's version, whatever --reinstall says.
  std::vector<Ipv4Address> leftAloneWhenCurrent;
  std::string resumedFrom;  // the run this one resumes; empty: none
  // The history file was refused as it was read for the plan: the run refuses it with these
  // words at once rather than wait for a lock as long again. Empty: none.
  std::string refusal;
};

// The plan's marks for these devices, "  10.1.0.7: <note>" a line, at most `listed` of them
// and then "  ... and N more"; empty when none has a note.
std::string PlanMarkLines(const HistoryHooks& hooks, const std::vector<DeviceResult>& devices,
                          std::size_t listed = 12);

}  // namespace vrx::app::cli
