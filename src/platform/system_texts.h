#pragma once
// The few texts of the command line that differ between systems: how the user reaches the
// wizard and stops a run, where the manual is, what a low port or a firewall needs.

#include <cstdint>
#include <string>
#include <string_view>

namespace vrx::platform {

struct SystemTexts {
  // The help's first usage line, after the program's name: where the wizard's dialogs appear.
  std::string_view wizardUsage;
  // The help's paragraph on stopping a run, lines of at most 76 characters.
  std::string_view stopHelp;
  // Ends the message of a TFTP port that could not be bound ("... or the 99 after it: <this>").
  std::string_view listenerAdvice;
  // The help's paragraph on the history of upgrade runs, lines of at most 76 characters.
  std::string_view historyHelp;
};

const SystemTexts& Texts();

// The help's last line: where the keys, the wizard's steps and the ports are described.
// `manPage` is the command that shows the manual page, where the system has manual pages.
std::string ManualHelp(std::string_view manPage);

// The fetch timeout's hint that a firewall of this PC may block the device's fetch on `port`.
std::string FirewallHint(uint16_t port);

}  // namespace vrx::platform
