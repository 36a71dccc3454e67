#include "app/wizard/device_requests.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "app/wizard/end_wizard.h"
#include "core/bounded_copy.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "ui/dialog_templates.h"
#include "ui/report_error.h"
#include "upgrade/restart_check.h"

namespace vrx::app {
namespace {

constexpr int kPollsPerBarStep = 10;
constexpr int kBarMaximum = 100;

RequestDialogState& StateOf(ui::DialogHandle dialog) {
  return *reinterpret_cast<RequestDialogState*>(dialog->param);
}

// Counts the exchanges the worker has begun, so that each gets its own Connecting dialog.
class ExchangeCounter : public upgrade::RequestObserver {
 public:
  void ExchangeStarting(int /*exchange*/) override { started_.fetch_add(1); }
  int Started() const { return started_.load(); }

 private:
  std::atomic<int> started_{0};
};

}  // namespace

const char* const kPasswordExplanation =
    "This VRX requires a password in order to be\r\n"
    "upgraded. If you do not have administrator's\r\n"
    "privileges for this unit, please contact your\r\n"
    "Service Provider or network administrator,\r\n"
    "before proceeding.\r\n"
    "\r\n"
    "You must provide the VRX administrator's\r\n"
    "password to upgrade. If you are the administrator\r\n"
    "and forgot the password, you may perform a\r\n"
    "factory reset by entering * * * *, option 51946#,\r\n"
    "and value 1 from a telephone connected to the\r\n"
    "unit to be upgraded.\r\n"
    "\r\n"
    "* * * * * * * * * * *  Warning  * * * * * * * * * * *\r\n"
    "All settings will revert to default values\r\n"
    "after factory reset!  You may not be able to\r\n"
    "reestablish service after completing this upgrade\r\n"
    "without first reentering service configuration\r\n"
    "information.";

intptr_t ConnectingDlgProc(ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                           intptr_t /*lParam*/) {
  if (message == ui::kInitDialog) {
    const UpgradeContext& ctx = *StateOf(dialog).ctx;
    char caption[96];
    std::string_view address = FieldText(ctx.deviceAddressText);
    std::snprintf(caption, sizeof caption, "Connecting with VRX@%.*s",
                  static_cast<int>(address.size()), address.data());
    dialog->host->SetCaption(dialog, caption);
    ui::CenterWindow(dialog);
    dialog->host->SetProgressRange(dialog, ui::kProgressBarId, 0, kBarMaximum);
    return ui::kTrue;
  }
  if (message == ui::kCommand && ui::CommandId(wParam) == ui::kIdCancel) {
    // The runner reports the abort; the worker is not waited for.
    StateOf(dialog).cancelled = true;
    dialog->host->DestroyDialog(dialog);
    return ui::kTrue;
  }
  return ui::kFalse;
}

intptr_t PasswordDlgProc(ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                         intptr_t /*lParam*/) {
  ui::DialogHost& host = *dialog->host;
  if (message == ui::kInitDialog) {
    host.SetItemText(dialog, kPasswordExplanationId, kPasswordExplanation);
    host.SetItemText(dialog, kUserFieldId, "admin");
    host.SetFocusTo(dialog, kPasswordFieldId);
    ui::CenterWindow(dialog);
    return ui::kFalse;  // keep the focus on the password field
  }
  if (message != ui::kCommand)
    return ui::kFalse;
  switch (ui::CommandId(wParam)) {
    case ui::kIdOk: {
      // Nothing is validated: an empty password sends the next request without credentials.
      DigestAuthState& auth = StateOf(dialog).ctx->device.digest;
      CopyBounded(auth.username, host.GetItemText(dialog, kUserFieldId, kCredentialReadLimit));
      CopyBounded(auth.password, host.GetItemText(dialog, kPasswordFieldId, kCredentialReadLimit));
      host.EndDialog(dialog, 1);
      return ui::kTrue;
    }
    case ui::kIdCancel:
      host.EndDialog(dialog, 0);
      return ui::kTrue;
    default:
      return ui::kFalse;
  }
}

int32_t AskDevice(UpgradeContext& ctx, const char* requestUri, uint32_t unansweredAtLeastMs,
                  AskFor what, const std::function<bool(const DeviceInfo&)>& spaceOutAnswer) {
  ui::DialogHost& host = *ctx.dialogs;
  const upgrade::StepSettings steps = WizardSteps(ctx.settings);
  // The bar goes on from where it stood in an earlier exchange of the same call.
  int pollCount = 0;
  int barPosition = 0;
  const uint32_t begun = ctx.clock->Milliseconds();
  // Taken before the first worker starts and kept until the call returns (or the process
  // ends): the workers of two calls would write the same device record.
  std::unique_lock<std::mutex> gate(ctx.deviceRequestGate, std::defer_lock);
  RequestDialogState state{&ctx, false};
  const auto stateParam = reinterpret_cast<intptr_t>(&state);

  ui::DialogHandle dialog = nullptr;
  auto openDialog = [&] {
    dialog = host.CreateModelessDialog(ui::kConnectingDialog, ConnectingDlgProc, stateParam);
    host.ShowDialog(dialog);
  };
  // One poll of the dialog: a message, 1 ms, and the bar's step every 10 polls. A Cancel ends
  // the wizard at once.
  auto poll = [&] {
    host.DeliverOneMessage(dialog);
    if (state.cancelled)
      EndWizard(ctx, kUserAbort);
    ctx.clock->Sleep(1);
    if (++pollCount == kPollsPerBarStep) {
      host.SetProgressPosition(dialog, ui::kProgressBarId, barPosition);
      if (++barPosition > kBarMaximum)
        barPosition = 0;
      pollCount = 0;
    }
  };

  for (;;) {
    openDialog();
    while (!gate.owns_lock() && !gate.try_lock())
      poll();

    upgrade::CancelToken cancel;
    ExchangeCounter exchanges;
    int32_t bytes = 0;
    upgrade::RequestOutcome outcome = upgrade::RequestOutcome::NoAnswer;
    {
      platform::WorkerThread worker([&] {
        outcome =
            what == AskFor::Version
                ? upgrade::QueryVersion(ctx.device, steps, *ctx.clock, &bytes, &cancel, &exchanges)
                : upgrade::RunDeviceRequest(ctx.device, steps, *ctx.clock, requestUri, &bytes,
                                            &cancel, &exchanges);
        return 0;
      });
      // Each exchange after the first (the answer to a new nonce) has a dialog of its own.
      int shown = 1;
      while (!worker.Finished()) {
        if (exchanges.Started() > shown) {
          host.DestroyDialog(dialog);
          openDialog();
          ++shown;
        }
        poll();
      }
      if (exchanges.Started() > shown) {
        host.DestroyDialog(dialog);
        openDialog();
      }
    }
    // A Cancel pressed as the worker ended still counts.
    DeliverUntilCancelled(host, dialog, state.cancelled);
    if (state.cancelled)
      EndWizard(ctx, kUserAbort);
    if (outcome == upgrade::RequestOutcome::NoAnswer ||
        (outcome == upgrade::RequestOutcome::Answered && spaceOutAnswer &&
         spaceOutAnswer(ctx.device.info))) {
      while (ctx.clock->Milliseconds() - begun < unansweredAtLeastMs)
        poll();
    }
    switch (outcome) {
      case upgrade::RequestOutcome::SocketFailed:
        EndWizard(ctx, "Upgrade Failed: Can't open HTTP socket");
      case upgrade::RequestOutcome::NoLocalPort:
        EndWizard(ctx, "Upgrade Failed: Can't bind HTTP socket");
      default:
        break;
    }
    host.DestroyDialog(dialog);

    switch (outcome) {
      case upgrade::RequestOutcome::Answered:
        return bytes;
      case upgrade::RequestOutcome::NoAnswer:
      case upgrade::RequestOutcome::Cancelled:
        return 0;
      default:
        break;
    }
    // The device wants credentials, or refused them: ask, and make the request again.
    if (host.RunModalDialog(ui::kPasswordDialog, PasswordDlgProc, stateParam) == 0)
      EndWizard(ctx, kUserAbort);
  }
}

}  // namespace vrx::app
