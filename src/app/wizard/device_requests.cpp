#include "app/wizard/device_requests.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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

// One attempt: what its worker runs and what it reports, owned by the runner and the worker
// together.
struct Attempt {
  upgrade::CancelToken cancel;
  ExchangeCounter exchanges;
  upgrade::RequestOutcome outcome = upgrade::RequestOutcome::NoAnswer;
  int32_t bytes = 0;
  std::string uri;
  upgrade::StepSettings steps;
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
    char caption[96];
    const std::string_view address = StateOf(dialog).requests->addressText;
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
      DigestAuthState& auth = *reinterpret_cast<DigestAuthState*>(dialog->param);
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

DeviceAnswer AskDevice(const DeviceRequests& requests, const char* requestUri,
                       uint32_t unansweredAtLeastMs, AskFor what,
                       const AfterExchange& afterExchange) {
  ui::DialogHost& host = *requests.dialogs;
  platform::Clock& clock = *requests.clock;
  upgrade::DeviceState& device = *requests.device;
  WizardEnding& ending = *requests.ending;
  // The bar goes on from where it stood in an earlier exchange of the same call.
  int pollCount = 0;
  int barPosition = 0;
  const uint32_t begun = clock.Milliseconds();
  // Taken before the first worker starts and kept until the call returns: the workers of two
  // calls would write the same device record. A call that returns on an end has posted it
  // first, so no call that takes the gate after it starts a worker.
  std::unique_lock<std::mutex> gate(*requests.gate, std::defer_lock);
  RequestDialogState state{&requests, false};
  const auto stateParam = reinterpret_cast<intptr_t>(&state);

  ui::DialogHandle dialog = nullptr;
  auto openDialog = [&] {
    dialog = host.CreateModelessDialog(ui::kConnectingDialog, ConnectingDlgProc, stateParam);
    host.ShowDialog(dialog);
  };
  // One poll of the dialog: a message, 1 ms, and the bar's step every 10 polls. False once the
  // wizard ends: a Cancel here, or an end another thread posted.
  auto poll = [&] {
    host.DeliverOneMessage(dialog);
    if (state.cancelled || ending.Posted())
      return false;
    clock.Sleep(1);
    if (++pollCount == kPollsPerBarStep) {
      host.SetProgressPosition(dialog, ui::kProgressBarId, barPosition);
      if (++barPosition > kBarMaximum)
        barPosition = 0;
      pollCount = 0;
    }
    return true;
  };
  // The end this call met, posted (an end posted earlier by another thread stays the one).
  auto endWith = [&](WizardOutcome outcome) {
    ending.Post(outcome);
    return DeviceAnswer{ending.Outcome(), 0};
  };
  auto endHere = [&] {
    return endWith(state.cancelled ? WizardOutcome::UserAbort : WizardOutcome::GoOn);
  };

  for (;;) {
    if (ending.Posted())
      return endHere();
    openDialog();
    while (!gate.owns_lock() && !gate.try_lock()) {
      if (!poll())
        return endHere();
    }
    if (ending.Posted())
      return endHere();

    // Shared with the worker, which a Cancel leaves running: it still has somewhere to write.
    auto attempt = std::make_shared<Attempt>();
    attempt->uri = requestUri;
    attempt->steps = requests.steps;
    {
      platform::WorkerThread worker([attempt, &device, &clock, what] {
        Attempt& a = *attempt;
        a.outcome =
            what == AskFor::Version
                ? upgrade::QueryVersion(device, a.steps, clock, &a.bytes, &a.cancel, &a.exchanges)
                : upgrade::RunDeviceRequest(device, a.steps, clock, a.uri.c_str(), &a.bytes,
                                            &a.cancel, &a.exchanges);
        return 0;
      });
      // Each exchange after the first (the answer to a new nonce) has a dialog of its own.
      int shown = 1;
      while (!worker.Finished()) {
        if (attempt->exchanges.Started() > shown) {
          host.DestroyDialog(dialog);
          openDialog();
          ++shown;
        }
        if (!poll())
          return endHere();
      }
      if (attempt->exchanges.Started() > shown) {
        host.DestroyDialog(dialog);
        openDialog();
      }
    }
    const upgrade::RequestOutcome outcome = attempt->outcome;
    // A Cancel pressed as the worker ended still counts.
    DeliverUntilCancelled(host, dialog, state.cancelled);
    if (state.cancelled)
      return endHere();
    const bool challenge = outcome == upgrade::RequestOutcome::PasswordRequired ||
                           outcome == upgrade::RequestOutcome::PasswordRefused;
    const bool lasts = afterExchange ? !challenge && afterExchange(outcome, device)
                                     : outcome == upgrade::RequestOutcome::NoAnswer;
    if (lasts) {
      while (clock.Milliseconds() - begun < unansweredAtLeastMs) {
        if (!poll())
          return endHere();
      }
    }
    // The PC's own failures are told over the Connecting dialog.
    switch (outcome) {
      case upgrade::RequestOutcome::SocketFailed:
        return endWith(WizardOutcome::HttpSocketFailed);
      case upgrade::RequestOutcome::NoLocalPort:
        return endWith(WizardOutcome::HttpBindFailed);
      default:
        break;
    }
    host.DestroyDialog(dialog);

    switch (outcome) {
      case upgrade::RequestOutcome::Answered:
        return {WizardOutcome::GoOn, attempt->bytes};
      case upgrade::RequestOutcome::NoAnswer:
      case upgrade::RequestOutcome::Cancelled:
        return {WizardOutcome::GoOn, 0};
      default:
        break;
    }
    // The device wants credentials, or refused them: the request is made again once they are
    // given.
    switch (requests.challenged ? requests.challenged(outcome) : AfterChallenge::Leave) {
      case AfterChallenge::Again:
        break;
      case AfterChallenge::Abort:
        return endWith(WizardOutcome::UserAbort);
      case AfterChallenge::Leave:
        return {WizardOutcome::GoOn, 0};
    }
  }
}

}  // namespace vrx::app
