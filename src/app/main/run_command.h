#pragma once
// A command of the command line (status, upgrade, scan) on the real console, clock and
// network: the part of the entry point that the Linux program and vrx-upgrade.com share.

#include <span>

#include "app/cli/command_line.h"

namespace vrx::app {

// `arguments` start with the command word (or an option before it). Returns the exit code,
// also for an interrupted run, which has given up what was under way.
int RunCommand(std::span<const char* const> arguments, const cli::EmbeddedImage& image);

}  // namespace vrx::app
