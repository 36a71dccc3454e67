/*
 * Supplies the command line's wording for POSIX systems: one fixed set of texts, built on first
 * use, and a firewall hint put together for each port.
 */
#include "platform/system_texts.h"

namespace vrx::platform {

// The views point into string literals, so they stay valid after the call.
const SystemTexts& Texts() {
  static const SystemTexts texts{
      "the wizard (dialogs in this terminal)",
      "Ctrl-C, SIGTERM or SIGHUP stops a run: no new upgrade request, transfers\n"
      "under way finish; a second one abandons everything at once.\n",
      "The keys, the wizard's steps and the ports it needs: man vrx-upgrade\n",
      "run as root or give the program cap_net_bind_service, and check that no other TFTP server "
      "holds them",
  };
  return texts;
}

std::string FirewallHint(uint16_t port) {
  return "a firewall on this PC blocks UDP port " + std::to_string(port);
}

}  // namespace vrx::platform
