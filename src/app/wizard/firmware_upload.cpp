/*
 * Takes the user through one firmware transfer: a waiting dialog until the device starts fetching,
 * a progress dialog during the upload and the restart, then version queries. The thread running
 * this polls the round's events and the TFTP server's progress and feeds what it sees, with the
 * time, to the upgrade machine. Whatever actions the machine returns go to the round's `carryOut`,
 * and the machine's stage decides when each wait is over. A Cancel sets one flag shared by both
 * progress dialogs and comes back to the caller as UserAbort.
 */
#include "app/wizard/firmware_upload.h"

#include <cstdio>
#include <string_view>

#include "core/bounded_copy.h"
#include "platform/clock.h"
#include "tftp/tftp_packets.h"
#include "ui/dialog_templates.h"
#include "ui/report_error.h"
#include "upgrade/restart_check.h"

namespace vrx::app {

const char* const kWaitingHelpText =
    "Firmware upload will begin when the VRX is idle, where the VRX will request to download the "
    "firmware from this PC using TFTP at the first available UDP port starting at port number "
    "69.\r\n\r\nIf firmware download does not start, please check that you have done the "
    "following: a) Hangup properly all the phones attached to the VRX, b) Disable any firewall "
    "software (such as Internet Connection Firewall) on this PC, and c) Make sure that this PC "
    "and the VRX are on the same LAN subnet; it will not work for example if this PC is behind a "
    "router while the VRX is in front of it.";

namespace {

constexpr int kDevice = 0;  // the wizard's one device on the server

// Serves the dialog's pending messages; false after a Cancel in it.
bool Pump(ui::DialogHost& host, ui::DialogHandle dialog, const bool& cancelled) {
  DeliverUntilCancelled(host, dialog, cancelled);
  return !cancelled;
}

void ShowProgress(const UploadRound& round, ui::DialogHandle dialog,
                  const upgrade::TransferProgress& progress) {
  ui::DialogHost& host = *dialog->host;
  // The bar counts blocks while the title counts bytes; the range set when the upload dialog opens
  // is in blocks too.
  host.SetProgressPosition(dialog, ui::kProgressBarId, static_cast<int>(progress.block));
  // Formatted with room to spare, then cut to the title's 128 bytes.
  char line[256];
  std::snprintf(line, sizeof line, "Uploading %s Firmware to VRX@%.*s %d/%d Bytes",
                PhaseWord(round.phase), static_cast<int>(round.addressText.size()),
                round.addressText.data(), static_cast<int32_t>(progress.bytes),
                static_cast<int32_t>(round.imageSize));
  char title[128];
  CopyBounded(title, line);
  host.SetCaption(dialog, title);
}

// Either field moving calls for a redraw, since the bar shows one and the title the other.
bool operator!=(const upgrade::TransferProgress& a, const upgrade::TransferProgress& b) {
  return a.block != b.block || a.bytes != b.bytes;
}

}  // namespace

const char* PhaseWord(UpgradePhaseValue phase) {
  return phase == UpgradePhaseValue::Transition ? "Transition" : "Target";
}

// Serves both the waiting and the upload dialog. The creation parameter is the address of the
// serving thread's `cancelled` flag, which must outlive the dialog; once the flag is true the
// handle must not be used.
intptr_t ProgressDlgProc(ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                         intptr_t /*lParam*/) {
  if (message == ui::kInitDialog) {
    ui::CenterWindow(dialog);
    return ui::kTrue;
  }
  if (message == ui::kCommand && ui::CommandId(wParam) == ui::kIdCancel) {
    // The dialog goes at once; the thread serving it reports the abort.
    *reinterpret_cast<bool*>(dialog->param) = true;
    dialog->host->DestroyDialog(dialog);
    return ui::kTrue;
  }
  return ui::kFalse;
}

// Returns GoOn when the machine leaves Verifying without having ended. The returns after a failed
// Pump destroy no dialog, because the Cancel has already done so.
WizardOutcome ServeOneRound(const UploadRound& round) {
  ui::DialogHost& host = *round.dialogs;
  platform::Clock& clock = *round.clock;
  const UploadEvents& events = *round.events;
  upgrade::TftpServer& server = *round.server;
  WizardMachine& machine = *round.machine;
  bool cancelled = false;
  const auto cancelParam = reinterpret_cast<intptr_t>(&cancelled);

  ui::DialogHandle dialog =
      host.CreateModelessDialog(ui::kWaitingDialog, ProgressDlgProc, cancelParam);
  host.ShowDialog(dialog);
  host.SetProgressRange(dialog, ui::kProgressBarId, 0, kWaitingCounterWrap);
  host.SetProgressPosition(dialog, ui::kProgressBarId, 0);
  if (round.withHelpText)
    host.SetItemText(dialog, kHelpTextId, kWaitingHelpText);
  int waitingCounter = 0;
  // Events count over the whole run, so round 2 waits until a second transfer has started.
  while (events.Started() < round.round) {
    clock.Sleep(1);
    waitingCounter = (waitingCounter + 1) % kWaitingCounterWrap;
    host.SetProgressPosition(dialog, ui::kProgressBarId, waitingCounter);
    if (!Pump(host, dialog, cancelled))
      return WizardOutcome::UserAbort;
  }
  host.DestroyDialog(dialog);
  round.carryOut(machine.Fed(
      [now = clock.Milliseconds()](upgrade::UpgradeMachine& m) { m.TransferStarted(now); }));

  dialog = host.CreateModelessDialog(ui::kUploadDialog, ProgressDlgProc, cancelParam);
  host.ShowDialog(dialog);
  // A TFTP transfer ends with a block shorter than the full size, hence the extra one: with
  // 512-byte blocks, 1000 bytes give 2 blocks, and 1024 bytes give 3, the last one empty.
  const uint32_t blockCount = round.imageSize / tftp::kBlockSize + 1;
  host.SetProgressRange(dialog, ui::kProgressBarId, 0, static_cast<int>(blockCount & 0xFFFFu));
  upgrade::TransferProgress shown;
  bool firstShown = false;
  // Set one interval back, so the first change passes the time test at once. If the clock is still
  // below the interval this wraps, and the unsigned subtraction in the loop wraps back to the
  // right difference.
  uint32_t lastShown = clock.Milliseconds() - kProgressIntervalMs;
  // The first ACK is shown however fast the next ones follow it.
  auto showFirst = [&] {
    upgrade::TransferProgress first;
    if (firstShown || !events.FirstProgress(first))
      return;
    firstShown = true;
    ShowProgress(round, dialog, first);
    shown = first;
    lastShown = clock.Milliseconds();
  };
  while (events.Ended() < round.round) {
    showFirst();
    const upgrade::TransferProgress now = server.Progress(kDevice);
    const uint32_t at = clock.Milliseconds();
    // Redraws at most once per interval; a change that comes too early stays different from
    // `shown` and is picked up by a later pass.
    if (now != shown && at - lastShown >= kProgressIntervalMs) {
      ShowProgress(round, dialog, now);
      shown = now;
      lastShown = at;
    }
    if (!Pump(host, dialog, cancelled))
      return WizardOutcome::UserAbort;
    clock.Sleep(kUploadPumpIntervalMs);
  }
  // Needed again after the loop: a transfer that ended before the loop's first test, or between
  // two passes, may not have had its first ACK shown.
  showFirst();
  // Ignores the interval, so the title finishes on the final byte count.
  const upgrade::TransferProgress last = server.Progress(kDevice);
  if (last != shown)
    ShowProgress(round, dialog, last);
  // A Cancel pressed as the last ACK came in acts before the wait begins.
  if (!Pump(host, dialog, cancelled))
    return WizardOutcome::UserAbort;
  // A lost final ACK is left to the version check by the machine, where the check can tell;
  // a failed transfer still waits out the restart before it ends.
  round.carryOut(
      machine.Fed([status = events.Status(), bytes = last.bytes, now = clock.Milliseconds()](
                      upgrade::UpgradeMachine& m) { m.TransferEnded(status, bytes, now); }));

  // Hands the upload dialog over: it is gone on either return, by the wait's own call or by the
  // Cancel.
  if (const WizardOutcome waited = WaitForDeviceRestart(round, dialog);
      waited != WizardOutcome::GoOn)
    return waited;
  // The machine may have ended during the wait, and then no version query is made.
  if (machine.Ended())
    return WizardOutcomeOf(machine.Result());
  return VerifyUpgradedVersion(round);
}

// Reuses the upload dialog, with its flag reached through the dialog's parameter. GoOn only says
// that the waiting is over; the caller has to ask the machine whether it has ended.
WizardOutcome WaitForDeviceRestart(const UploadRound& round, ui::DialogHandle uploadDialog) {
  ui::DialogHost& host = *uploadDialog->host;
  platform::Clock& clock = *round.clock;
  WizardMachine& machine = *round.machine;
  bool& cancelled = *reinterpret_cast<bool*>(uploadDialog->param);
  const upgrade::RestartCheckSettings& wait = round.restart;
  host.SetProgressRange(uploadDialog, ui::kProgressBarId, 0, static_cast<int>(wait.waitUnits));
  host.SetProgressPosition(uploadDialog, ui::kProgressBarId, 0);
  char line[128];
  std::snprintf(line, sizeof line, "Updating %s Firmware to VRX@%.*s", PhaseWord(round.phase),
                static_cast<int>(round.addressText.size()), round.addressText.data());
  char caption[80];
  CopyBounded(caption, line);
  host.SetCaption(uploadDialog, caption);
  // The wait began when the machine heard of the transfer's end; one look at the clock a unit
  // (at most 50 ms) apart, until the machine is done waiting.
  const uint32_t start = machine.StageSince();
  // A shift of 10 makes a unit of 1024 ms, looked at every 50 ms; a shift of 4 makes 16 ms, looked
  // at every 16 ms. The shift must stay below 32.
  const uint32_t unitMs = uint32_t{1} << wait.unitShift;
  const uint32_t step = unitMs < 50 ? unitMs : 50;
  while (machine.Stage() == upgrade::UpgradeStage::Restarting) {
    const uint32_t now = clock.Milliseconds();
    // Computed from the clock rather than by counting sleeps, so slow message handling does not
    // stretch the wait.
    host.SetProgressPosition(uploadDialog, ui::kProgressBarId,
                             static_cast<int>(upgrade::RestartUnitsPassed(wait, start, now)));
    if (!Pump(host, uploadDialog, cancelled))
      return WizardOutcome::UserAbort;
    round.carryOut(machine.Fed([now](upgrade::UpgradeMachine& m) { m.TimePassed(now); }));
    // The call above can end the stage; leaving here saves a last sleep.
    if (machine.Stage() != upgrade::UpgradeStage::Restarting)
      break;
    clock.Sleep(step);
  }
  host.DestroyDialog(uploadDialog);
  return WizardOutcome::GoOn;
}

// Asks for the version as often as the machine wants, until it leaves Verifying. The answer
// reaches the machine through `tell`, so only the `end` of AskDevice's result is used here.
WizardOutcome VerifyUpgradedVersion(const UploadRound& round) {
  platform::Clock& clock = *round.clock;
  WizardMachine& machine = *round.machine;
  // Told while the query's dialog is still up: a query the machine asks again keeps its dialog
  // until the next one is due.
  std::vector<upgrade::MachineAction> asked;
  const AfterExchange tell = [&](upgrade::RequestOutcome outcome,
                                 const upgrade::DeviceState& device) {
    const uint32_t now = clock.Milliseconds();
    // The actions are kept, not carried out, because AskDevice still holds its gate and its dialog
    // at this point.
    asked = machine.Fed([&](upgrade::UpgradeMachine& m) { m.ExchangeDone(outcome, device, now); });
    // True makes AskDevice last at least `querySpacingMs` from its start, which spaces the
    // queries; false lets it return without that wait.
    return machine.Stage() == upgrade::UpgradeStage::Verifying;
  };
  while (machine.Stage() == upgrade::UpgradeStage::Verifying) {
    bool query = false;
    round.carryOut(machine.Fed([&query, now = clock.Milliseconds()](upgrade::UpgradeMachine& m) {
      // Time goes first, so that a deadline reached now is taken into account before the machine
      // is asked for another query.
      m.TimePassed(now);
      query = m.QueryIfDue(now);
    }));
    if (!query) {
      if (machine.Stage() == upgrade::UpgradeStage::Verifying)
        clock.Sleep(1);
      continue;
    }
    const DeviceAnswer answer = AskDevice(round.requests, upgrade::kStatusPageUri,
                                          round.restart.querySpacingMs, AskFor::Version, tell);
    // AskDevice has already posted this end, so the kept actions are dropped.
    if (answer.end != WizardOutcome::GoOn)
      return answer.end;
    round.carryOut(asked);
    // AskDevice does not call `tell` after a challenge; without clearing, the next pass could
    // carry out the old actions again.
    asked.clear();
  }
  return machine.Ended() ? WizardOutcomeOf(machine.Result()) : WizardOutcome::GoOn;
}

}  // namespace vrx::app
