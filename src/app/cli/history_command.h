#pragma once
// `vrx-upgrade history [RUN] [--device ADDRESS|MAC|SERIAL] [--json] [--history FILE]`: the
// upgrade runs of the history, newest first; one run's devices with each one's last step; one
// device's steps across runs. And the history's part in `upgrade`: `--resume RUN`, and the mark
// of a device whose unit at an address is not the one the history read there last.

#include <span>
#include <string>

#include "app/cli/fleet_command.h"
#include "journal/history.h"

namespace vrx::app::cli {

// `arguments` start with the command word (or an option before it). Exit code 0, or 2 for a
// usage error, an unknown run or a history that cannot be read.
int RunHistoryCommand(std::span<const char* const> arguments, Console& console);

// `status`, `upgrade` and `scan` as RunFleetCommand runs them; an upgrade first reads the
// history: the run --resume names (its targets and options, then the options given beside
// it), and the last reading of each target's address, so that its plan marks the devices that
// changed. `setup.history` is filled here.
int RunFleetCommandWithHistory(std::span<const char* const> arguments, CommandSetup setup,
                               Console& console, bool& interrupted);

// "MAC 00:1A:2B:3C:4D:99, serial SN-B (the history's last reading, run R: MAC ..., serial ...)":
// why the unit at an address is marked; empty when it is the one last read, or when either
// side has nothing to compare.
std::string ChangedUnitNote(const journal::Reading& last, const std::string& mac,
                            const std::string& serial);

}  // namespace vrx::app::cli
