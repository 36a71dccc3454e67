// Stand-ins for the journal's store until it lands on this branch: the step names and where the
// journal lies. Removed when the store is merged.
#include <cstdlib>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "journal/journal.h"

namespace vrx::journal {

namespace {
constexpr std::string_view kStepNames[] = {"queried",      "verdict",          "re-read",
                                           "asked",        "transfer-started", "transfer-ended",
                                           "restart-wait", "checked",          "result"};
}

#ifdef _WIN32
bool Available() {
  return false;
}

std::string DefaultPath() {
  return "";
}
#else
bool Available() {
  return true;
}

std::string DefaultPath() {
  if (geteuid() == 0)
    return "/var/lib/vrx-upgrade/history.db";
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && *state != '\0')
    return std::string(state) + "/vrx-upgrade/history.db";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0')
    return "";
  return std::string(home) + "/.local/state/vrx-upgrade/history.db";
}
#endif

std::string_view StepName(Step step) {
  return kStepNames[static_cast<int>(step)];
}

std::optional<Step> StepFromName(std::string_view name) {
  for (int i = 0; i < 9; ++i) {
    if (kStepNames[i] == name)
      return static_cast<Step>(i);
  }
  return std::nullopt;
}

}  // namespace vrx::journal
