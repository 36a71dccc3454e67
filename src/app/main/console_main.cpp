// vrx-upgrade.com for Windows: the command line (status, upgrade, scan, --help, --version) as a
// console program beside the wizard's vrx-upgrade.exe. cmd and PowerShell pick the .com when the
// user types vrx-upgrade; without arguments it starts the wizard, the .exe beside it, detached
// from the console, and returns at once.

#include <windows.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "app/cli/command_line.h"
#include "app/main/run_command.h"
#include "platform/console.h"
#include "platform/firmware_blob.h"

namespace {

// The wizard: vrx-upgrade.exe from this program's folder, in no console.
int StartWizard() {
  wchar_t path[MAX_PATH] = {};
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring program(path, length < MAX_PATH ? length : 0);
  std::size_t dot = program.find_last_of(L".\\/");
  if (program.empty() || dot == std::wstring::npos || program[dot] != L'.') {
    std::fputs("vrx-upgrade: cannot find this program's folder to start the wizard\n", stderr);
    return 1;
  }
  program.replace(dot, std::wstring::npos, L".exe");
  std::wstring commandLine = L"\"" + program + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS, nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "vrx-upgrade: cannot start the wizard vrx-upgrade.exe (error %lu)\n",
                 static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace cli = vrx::app::cli;
  namespace platform = vrx::platform;
  const cli::EmbeddedImage image{platform::EmbeddedFirmware(), platform::EmbeddedFirmwareSha256(),
                                 platform::EmbeddedFirmwareIsStandIn()};
  platform::HoldStandardStreams();
  const std::vector<std::string> texts = platform::ProgramArguments(argc, argv);
  std::vector<const char*> pointers;
  for (const std::string& text : texts)
    pointers.push_back(text.c_str());
  const std::span<const char* const> arguments(pointers);
  cli::CommandLineOutcome outcome = cli::HandleCommandLine(arguments, image);
  if (outcome.runWizard)
    return StartWizard();
  if (outcome.runFleet)
    return vrx::app::RunCommand(arguments, image);
  std::fputs(outcome.out.c_str(), stdout);
  std::fputs(outcome.err.c_str(), stderr);
  return outcome.exitCode;
}
