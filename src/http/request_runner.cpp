#include "http/request_runner.h"

#include <cstdio>
#include <mutex>
#include <string_view>

#include "core/bounded_copy.h"
#include "http/device_request.h"
#include "http/http_exchange.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "ui/dialog_templates.h"
#include "ui/report_error.h"

namespace vrx::http {
namespace {

constexpr const char* kUserAbort = "Upgrade Failed: User Abort";
constexpr int kPollsPerBarStep = 10;
constexpr int kBarMaximum = 100;

UpgradeContext& ContextOf(ui::DialogHandle dialog) {
  return *reinterpret_cast<UpgradeContext*>(dialog->param);
}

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

int32_t HttpRequestThread(const DeviceRequest& request) {
  return HttpGet(*request.ctx, request.localAddress, request.localPort, request.deviceAddress,
                 request.devicePort, request.requestUri, request.buffer, request.capacity);
}

intptr_t ConnectingDlgProc(ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                           intptr_t /*lParam*/) {
  if (message == ui::kInitDialog) {
    UpgradeContext& ctx = ContextOf(dialog);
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
    // The worker may still be blocked in a connect or a receive; nothing waits for it.
    ui::DialogHost& host = *dialog->host;
    host.DestroyDialog(dialog);
    ui::ReportErrorAndExit(host, kUserAbort);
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
      DigestAuthState& auth = ContextOf(dialog).digestAuthState;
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

int32_t RunDeviceRequest(UpgradeContext& ctx, Ipv4Address localAddress, uint16_t localPort,
                         Ipv4Address deviceAddress, uint16_t devicePort, const char* requestUri,
                         char* buffer, int32_t capacity, uint32_t unansweredAtLeastMs) {
  ui::DialogHost& host = *ctx.dialogs;
  // The bar goes on from where it stood in an earlier attempt of the same call.
  int pollCount = 0;
  int barPosition = 0;
  int silentRetries = 0;
  const auto contextParam = reinterpret_cast<intptr_t>(&ctx);
  const uint32_t begun = ctx.clock->Milliseconds();
  // Taken before the first worker starts and kept until the call returns (or the process
  // ends): the workers of two calls would write the same buffer and records.
  std::unique_lock<std::mutex> gate(ctx.deviceRequestGate, std::defer_lock);

  for (;;) {
    const DeviceRequest request{&ctx,       localAddress, localPort, deviceAddress,
                                devicePort, requestUri,   buffer,    capacity};
    ui::DialogHandle dialog =
        host.CreateModelessDialog(ui::kConnectingDialog, ConnectingDlgProc, contextParam);
    host.ShowDialog(dialog);
    // One poll of the dialog: a message, 1 ms, and the bar's step every 10 polls.
    auto poll = [&] {
      host.DeliverOneMessage(dialog);
      ctx.clock->Sleep(1);
      if (++pollCount == kPollsPerBarStep) {
        host.SetProgressPosition(dialog, ui::kProgressBarId, barPosition);
        if (++barPosition > kBarMaximum)
          barPosition = 0;
        pollCount = 0;
      }
    };
    while (!gate.owns_lock() && !gate.try_lock())
      poll();

    int32_t result = 0;
    {
      platform::WorkerThread worker([&request] { return HttpRequestThread(request); });
      // The end is told by the worker finishing, never by its value: 259 is a byte count.
      while (!worker.Finished())
        poll();
      result = worker.Result();
    }
    if (result == 0) {
      while (ctx.clock->Milliseconds() - begun < unansweredAtLeastMs)
        poll();
    }
    host.DestroyDialog(dialog);

    if (result >= 0)
      return result;

    // A challenge. With a password present, a nonce count of 0 means the device has just
    // issued a new nonce: retry once at once before asking the user.
    const DigestAuthState& auth = ctx.digestAuthState;
    if (auth.password[0] != '\0' && auth.nonceCount == 0 && silentRetries <= 0) {
      ++silentRetries;
      continue;
    }
    if (host.RunModalDialog(ui::kPasswordDialog, PasswordDlgProc, contextParam) == 0) {
      ui::ReportErrorAndExit(host, kUserAbort);
    }
    silentRetries = 0;
  }
}

}  // namespace vrx::http
