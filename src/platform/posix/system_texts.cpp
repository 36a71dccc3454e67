#include "platform/system_texts.h"

namespace vrx::platform {

const SystemTexts& Texts() {
  static const SystemTexts texts{
      "the wizard (dialogs in this terminal)",
      "Ctrl-C, SIGTERM or SIGHUP stops a run: no new upgrade request, transfers\n"
      "under way finish; a second one abandons everything at once.\n",
      "run as root or give the program cap_net_bind_service, and check that no other TFTP server "
      "holds them",
      "Every upgrade run is written to the history file ahead of each step, so that\n"
      "a run killed midway still tells each device's last step: 'history' lists\n"
      "the runs, 'upgrade --resume RUN' goes on with one.\n",
  };
  return texts;
}

std::string ManualHelp(std::string_view manPage) {
  // A long path goes on a line of its own, whole, so that it can be copied.
  constexpr std::string_view kLead = "The keys, the wizard's steps and the ports it needs:";
  constexpr std::size_t kWidth = 79;
  const bool fits = kLead.size() + 1 + manPage.size() <= kWidth;
  return std::string(kLead) + (fits ? " " : "\n  ") + std::string(manPage) + "\n";
}

std::string FirewallHint(uint16_t port) {
  return "a firewall on this PC blocks UDP port " + std::to_string(port);
}

}  // namespace vrx::platform
