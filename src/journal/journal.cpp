// What every build of the journal shares: the step names and the default file.
#include "journal/journal.h"

#include <array>
#include <cstdlib>
#include <utility>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "journal/default_path.h"

namespace vrx::journal {

namespace {

constexpr std::array<std::pair<Step, std::string_view>, 9> kStepNames = {{
    {Step::Queried, "queried"},
    {Step::Verdict, "verdict"},
    {Step::Reread, "re-read"},
    {Step::Asked, "asked"},
    {Step::TransferStarted, "transfer-started"},
    {Step::TransferEnded, "transfer-ended"},
    {Step::RestartWait, "restart-wait"},
    {Step::Checked, "checked"},
    {Step::Result, "result"},
}};

}  // namespace

std::string_view StepName(Step step) {
  for (const auto& [value, name] : kStepNames) {
    if (value == step)
      return name;
  }
  return {};
}

std::optional<Step> StepFromName(std::string_view name) {
  for (const auto& [value, known] : kStepNames) {
    if (known == name)
      return value;
  }
  return std::nullopt;
}

std::string DefaultPathFor(bool root, const char* xdgStateHome, const char* home) {
  // Root's history is the system's: `sudo -E` must not leave a root-owned file in a home.
  if (root)
    return "/var/lib/vrx-upgrade/history.db";
  // A relative XDG_STATE_HOME is invalid and ignored, as the base directory rules say.
  if (xdgStateHome != nullptr && xdgStateHome[0] == '/')
    return std::string(xdgStateHome) + "/vrx-upgrade/history.db";
  if (home == nullptr || home[0] == '\0')
    return {};
  std::string path(home);
  if (path.back() != '/')
    path += '/';
  return path + ".local/state/vrx-upgrade/history.db";
}

std::string DefaultPath() {
#ifdef _WIN32
  return {};
#else
  return DefaultPathFor(geteuid() == 0, std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
#endif
}

}  // namespace vrx::journal
