#include "platform/system_texts.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace vrx::platform {

const SystemTexts& Texts() {
  static const SystemTexts texts{
      "the wizard (in windows of its own)",
      "Ctrl-C or Ctrl-Break stops a run: no new upgrade request, transfers under\n"
      "way finish; a second one abandons everything at once. Closing the console\n"
      "abandons the run; the results so far are written.\n",
      "check that no other TFTP server holds them",
      "This build keeps no history of its runs: 'history', '--history' and\n"
      "'--resume' say so and exit 2; '--no-history' is accepted.\n",
  };
  return texts;
}

std::string ManualHelp(std::string_view) {
  return "The keys, the wizard's steps, the ports it needs and the firewall rule: README\n";
}

std::string FirewallHint(uint16_t port) {
  wchar_t path[MAX_PATH] = {};
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // The length is 0 on failure and MAX_PATH when the path was cut short; either way the bare
  // program name stands in.
  const std::string program =
      length > 0 && length < MAX_PATH ? Narrow(std::wstring_view(path, length)) : "vrx-upgrade.com";
  // Only the first part names `port`; the rule covers the fixed range 69-168, 100 ports, whichever
  // one was blocked.
  return "Windows Defender Firewall blocks UDP port " + std::to_string(port) +
         " (allow it from an elevated prompt: netsh advfirewall firewall add rule "
         "name=vrx-upgrade dir=in action=allow program=\"" +
         program + "\" protocol=UDP localport=69-168)";
}

}  // namespace vrx::platform
