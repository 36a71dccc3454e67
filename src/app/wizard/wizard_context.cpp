#include "app/wizard/wizard_context.h"

#include "app/wizard/upload_events.h"
#include "app/wizard/wizard_machine.h"
#include "upgrade/tftp_server.h"
#include "upgrade/upgrade_machine.h"

namespace vrx::app {

upgrade::StepSettings WizardSteps(const UpgradeSettings& settings) {
  // The wizard policy's own (its reading of the status page among them), with the settings'
  // limits and ports.
  upgrade::StepSettings steps = upgrade::WizardPolicy({}, {}, false).steps;
  steps.limits = {settings.connectTimeoutMs, settings.receiveIdleLimitMs, settings.exchangeLimitMs};
  steps.devicePort = settings.devicePort;
  steps.firstLocalPort = settings.httpLocalPort;
  steps.responseCapacity = kHttpCapacity;
  return steps;
}

upgrade::RestartCheckSettings WizardRestartCheck(const UpgradeSettings& settings) {
  upgrade::RestartCheckSettings check = upgrade::kWizardRestartCheck;
  check.querySpacingMs = settings.statusQuerySpacingMs;
  check.checkTimeoutMs = settings.statusCheckLimitMs;
  return check;
}

UpgradeContext::UpgradeContext() = default;
// The server stops (and joins its thread) before the events it reports to go.
UpgradeContext::~UpgradeContext() {
  tftpServer.reset();
}

}  // namespace vrx::app
