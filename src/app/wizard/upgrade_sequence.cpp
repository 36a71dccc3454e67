#include "app/wizard/upgrade_sequence.h"

#include <memory>
#include <string_view>
#include <vector>

#include "app/version_gate.h"
#include "app/wizard/upload_events.h"
#include "app/wizard/wizard_dialogs.h"
#include "core/bounded_copy.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "ui/dialog_host.h"
#include "ui/dialog_templates.h"
#include "upgrade/device_steps.h"
#include "upgrade/restart_check.h"
#include "upgrade/tftp_server.h"

namespace vrx::app {
namespace {

constexpr int kDevice = 0;  // the wizard's one device on the server

intptr_t RunWizardDialog(UpgradeContext& ctx, int templateId, ui::DialogProc proc) {
  return ctx.dialogs->RunModalDialog(templateId, proc, reinterpret_cast<intptr_t>(&ctx));
}

uint32_t Now(const UpgradeContext& ctx) {
  return ctx.clock->Milliseconds();
}

// A request's answer told to the machine: answered when any byte came back.
void TellExchangeDone(UpgradeContext& ctx, const DeviceAnswer& answer) {
  const upgrade::RequestOutcome outcome =
      answer.bytes > 0 ? upgrade::RequestOutcome::Answered : upgrade::RequestOutcome::NoAnswer;
  CarryOut(ctx, ctx.machine->Fed([&ctx, outcome, now = Now(ctx)](upgrade::UpgradeMachine& m) {
    m.ExchangeDone(outcome, ctx.device, now);
  }));
}

// A challenge to the request under way, told to the machine. When it asks for credentials the
// Password dialog asks the person; once they are given the machine asks for the request again,
// which the request that met the challenge makes.
AfterChallenge MeetChallenge(UpgradeContext& ctx, upgrade::RequestOutcome outcome) {
  using Kind = upgrade::MachineAction::Kind;
  std::vector<upgrade::MachineAction> actions =
      ctx.machine->Fed([&ctx, outcome, now = Now(ctx)](upgrade::UpgradeMachine& m) {
        m.ExchangeDone(outcome, ctx.device, now);
      });
  const bool ask = std::erase_if(actions, [](const upgrade::MachineAction& action) {
                     return action.kind == Kind::AskCredentials;
                   }) > 0;
  CarryOut(ctx, actions);
  if (!ask)
    return AfterChallenge::Leave;
  if (ctx.dialogs->RunModalDialog(ui::kPasswordDialog, PasswordDlgProc,
                                  reinterpret_cast<intptr_t>(&ctx.device.digest)) == 0)
    return AfterChallenge::Abort;  // the machine is cancelled with the wizard's end
  actions =
      ctx.machine->Fed([now = Now(ctx)](upgrade::UpgradeMachine& m) { m.CredentialsGiven(now); });
  const bool again = std::erase_if(actions, [](const upgrade::MachineAction& action) {
                       return action.kind == Kind::Query || action.kind == Kind::RequestUpgrade;
                     }) > 0;
  CarryOut(ctx, actions);
  return again ? AfterChallenge::Again : AfterChallenge::Leave;
}

// The upgrade request the machine asked for, told to it.
WizardOutcome SendUpgradeRequest(UpgradeContext& ctx) {
  char uri[upgrade::kUpgradeUriSize];
  upgrade::BuildUpgradeUri(uri, ctx.device.localAddress, ctx.tftpPort, ctx.device.expectedFileName);
  // Answered or not, the device may already be fetching the image: go on either way.
  const DeviceAnswer answer = AskDevice(RequestsOf(ctx), uri);
  if (answer.end != WizardOutcome::GoOn)
    return answer.end;
  TellExchangeDone(ctx, answer);
  return WizardOutcome::GoOn;
}

// The main thread after the first upgrade request: it sends the requests the machine asks for
// (the second phase's) until a thread has found the end, looking every 10 ms.
WizardOutcome SendRequestsUntilTheEnd(UpgradeContext& ctx) {
  for (;;) {
    if (ctx.ending.Posted())
      return ctx.ending.Outcome();
    if (ctx.requestPending.exchange(-1) >= 0) {
      if (const WizardOutcome sent = SendUpgradeRequest(ctx); sent != WizardOutcome::GoOn)
        return sent;
      continue;
    }
    ctx.clock->Sleep(10);
  }
}

// The machine's end, after a step that may have ended it; GoOn while it goes on.
WizardOutcome EndOfMachine(const UpgradeContext& ctx) {
  return ctx.machine->Ended() ? WizardOutcomeOf(ctx.machine->Result()) : WizardOutcome::GoOn;
}

// The main thread's stages, up to the end it finds or the upload thread posts.
WizardOutcome RunStages(UpgradeContext& ctx) {
  if (RunWizardDialog(ctx, ui::kWarningDialog, WarningDlgProc) == 0)
    return WizardOutcome::Stopped;

  int addressDialog =
      ctx.firmwareImage.phoneVariant == 1 ? ui::kPhoneAddressDialog : ui::kAddressDialog;
  if (RunWizardDialog(ctx, addressDialog, DeviceAddressDlgProc) == 0)
    return WizardOutcome::Stopped;
  if (ctx.device.address == 0)
    return WizardOutcome::Stopped;

  StartMachine(ctx);
  WizardMachine& machine = *ctx.machine;
  // The machine asks for the status query, made here behind the Connecting dialog.
  machine.Fed([now = Now(ctx)](upgrade::UpgradeMachine& m) { m.Start(now); });
  const DeviceAnswer query = AskDevice(RequestsOf(ctx), upgrade::kStatusPageUri);
  if (query.end != WizardOutcome::GoOn)
    return query.end;
  TellExchangeDone(ctx, query);
  if (const WizardOutcome ended = EndOfMachine(ctx); ended != WizardOutcome::GoOn)
    return ended;

  if (ctx.Phase() == UpgradePhaseValue::Transition) {
    ctx.SetPhase(DecideUpgradePhase(FieldText(ctx.device.info.softwareVersion),
                                    ctx.settings.minimumDirectVersion));
  }

  const auto withdraw = [&](WizardWithdrawal why) {
    CarryOut(ctx, machine.Fed([why, now = Now(ctx)](upgrade::UpgradeMachine& m) {
      m.Withdraw(static_cast<int>(why), now);
    }));
    return EndOfMachine(ctx);
  };
  int confirmDialog =
      ctx.Phase() == UpgradePhaseValue::Target ? ui::kConfirmDialog : ui::kTransitionConfirmDialog;
  if (RunWizardDialog(ctx, confirmDialog, ConfirmDlgProc) == 0)
    return withdraw(WizardWithdrawal::ConfirmationCancelled);

  if (!ImageMayGoTo(ctx.settings, ctx.device.address))
    return withdraw(WizardWithdrawal::StandInRefused);

  // On to the request: the server expects the file (and the upload thread starts), then the
  // machine asks for the upgrade request.
  const bool transition = ctx.Phase() == UpgradePhaseValue::Transition;
  CarryOut(ctx, machine.Fed([transition, now = Now(ctx)](upgrade::UpgradeMachine& m) {
    m.Proceed(now, transition);
  }));
  if (const WizardOutcome ended = EndOfMachine(ctx); ended != WizardOutcome::GoOn)
    return ended;
  return SendRequestsUntilTheEnd(ctx);
}

// Why the server could not expect the file, as the machine is told it.
upgrade::ListenFailure FailureOf(WizardOutcome end) {
  switch (end) {
    case WizardOutcome::TftpSocketFailed:
      return upgrade::ListenFailure::NoSocket;
    case WizardOutcome::TftpBindFailed:
      return upgrade::ListenFailure::NoPort;
    default:
      return upgrade::ListenFailure::None;
  }
}

}  // namespace

bool ImageMayGoTo(const UpgradeSettings& settings, uint32_t deviceAddress) {
  return !settings.standInImage || settings.standInAllowed || (deviceAddress >> 24) == 127;
}

bool StandInAllowedBy(const char* variable) {
  return variable != nullptr && std::string_view(variable) == "1";
}

DeviceRequests RequestsOf(UpgradeContext& ctx) {
  DeviceRequests requests;
  requests.dialogs = ctx.dialogs;
  requests.clock = ctx.clock;
  requests.device = &ctx.device;
  requests.addressText = FieldText(ctx.deviceAddressText);
  requests.steps = WizardSteps(ctx.settings);
  requests.gate = &ctx.deviceRequestGate;
  requests.ending = &ctx.ending;
  requests.challenged = [&ctx](upgrade::RequestOutcome outcome) {
    return MeetChallenge(ctx, outcome);
  };
  return requests;
}

UploadRound RoundOf(UpgradeContext& ctx, bool withHelpText, int round) {
  const bool target = ctx.Phase() == UpgradePhaseValue::Target;
  UploadRound r;
  r.dialogs = ctx.dialogs;
  r.clock = ctx.clock;
  r.server = ctx.tftpServer.get();
  r.events = ctx.uploadEvents.get();
  r.addressText = FieldText(ctx.deviceAddressText);
  r.phase = ctx.Phase();
  r.imageSize = target ? ctx.firmwareImage.size : ctx.settings.transitionImageSize;
  r.withHelpText = withHelpText;
  r.round = round;
  r.restart = WizardRestartCheck(ctx.settings);
  r.machine = ctx.machine.get();
  r.carryOut = [&ctx](const std::vector<upgrade::MachineAction>& actions) {
    CarryOut(ctx, actions);
  };
  r.requests = RequestsOf(ctx);
  return r;
}

void StartMachine(UpgradeContext& ctx) {
  upgrade::Policy policy =
      upgrade::WizardPolicy(upgrade::ImageVersion(ctx.firmwareImage),
                            ctx.settings.minimumDirectVersion, ctx.firmwareImage.phoneVariant != 0);
  policy.restart = WizardRestartCheck(ctx.settings);
  policy.steps = WizardSteps(ctx.settings);
  policy.tftpFirstPort = ctx.settings.tftpFirstPort;
  ctx.machine =
      std::make_unique<WizardMachine>(policy, ctx.device.address, ctx.device.localAddress);
}

void CarryOut(UpgradeContext& ctx, const std::vector<upgrade::MachineAction>& actions) {
  using Kind = upgrade::MachineAction::Kind;
  for (const upgrade::MachineAction& action : actions) {
    switch (action.kind) {
      case Kind::ExpectFile: {
        if (ctx.tftpServer == nullptr) {
          const ServerOpened opened = StartFirmwareServer(ctx, ctx.device.localAddress);
          CarryOut(ctx, ctx.machine->Fed([&opened, now = Now(ctx)](upgrade::UpgradeMachine& m) {
            if (opened.end == WizardOutcome::GoOn)
              m.FileExpected(opened.port);
            else
              m.ExpectFailed(FailureOf(opened.end), now);
          }));
          break;
        }
        // The firmware after the transition image, on the same port, under a new name.
        ctx.tftpServer->SetImage(ctx.firmwareImage.data, ctx.firmwareImage.size);
        ctx.SetPhase(UpgradePhaseValue::Target);
        upgrade::MakeExpectedFileName(ctx.device, 1);
        ctx.tftpServer->Expect(kDevice, ctx.device.address, ctx.device.expectedFileName);
        CarryOut(ctx, ctx.machine->Fed([port = ctx.tftpPort](upgrade::UpgradeMachine& m) {
          m.FileExpected(port);
        }));
        break;
      }
      case Kind::RequestUpgrade:
        ctx.requestPending.store(action.detail);
        break;
      case Kind::Forget:
        if (ctx.tftpServer != nullptr)
          ctx.tftpServer->Forget(kDevice);
        break;
      case Kind::Query:           // run by the thread that asked, behind its dialog
      case Kind::AskCredentials:  // the Password dialog of the request that met the challenge
      case Kind::Finished:        // read by whoever fed the machine
        break;
    }
  }
}

ServerOpened OpenFirmwareServer(UpgradeContext& ctx, Ipv4Address local) {
  // The image of the phase: the transition image first, the firmware image after it.
  const bool target = ctx.Phase() == UpgradePhaseValue::Target;
  const uint8_t* image = target ? ctx.firmwareImage.data : ctx.settings.transitionImage;
  const uint32_t size = target ? ctx.firmwareImage.size : ctx.settings.transitionImageSize;
  // The server's rules and its first port are the machine's policy's.
  const upgrade::Policy& policy = ctx.machine->Rules();
  ctx.uploadEvents = std::make_unique<UploadEvents>();
  ctx.tftpServer =
      std::make_unique<upgrade::TftpServer>(image, size, 1, *ctx.clock, *ctx.uploadEvents);
  ctx.tftpServer->SetRules(policy.serverRules);
  ctx.tftpServer->SetEndOnPeerError(policy.endOnPeerError);
  upgrade::ListenFailure failure = upgrade::ListenFailure::None;
  const uint16_t port = ctx.tftpServer->Listen(local, policy.tftpFirstPort, &failure);
  if (port == 0) {
    return {failure == upgrade::ListenFailure::NoSocket ? WizardOutcome::TftpSocketFailed
                                                        : WizardOutcome::TftpBindFailed};
  }
  // Only the address the user typed may fetch the file.
  ctx.tftpServer->Expect(kDevice, ctx.device.address, ctx.device.expectedFileName);
  ctx.tftpPort = port;
  ctx.ending.SilenceOnEnd(ctx.tftpServer.get());
  if (!ctx.tftpServer->Start())
    return {WizardOutcome::TftpListenerNotStarted};
  return {WizardOutcome::GoOn, port};
}

ServerOpened StartFirmwareServer(UpgradeContext& ctx, Ipv4Address local) {
  const ServerOpened opened = OpenFirmwareServer(ctx, local);
  if (opened.end != WizardOutcome::GoOn)
    return opened;
  if (!platform::StartDetachedThread([&ctx] { ctx.ending.Post(RunFirmwareUpload(ctx)); }))
    return {WizardOutcome::TftpListenerNotStarted};
  return opened;
}

WizardOutcome RunFirmwareUpload(UpgradeContext& ctx) {
  // A round goes on to the next while the machine does: the firmware after the transition
  // image. A device that did not take the transition image never gets the firmware.
  WizardOutcome outcome = WizardOutcome::GoOn;
  for (int round = 1; outcome == WizardOutcome::GoOn; ++round)
    outcome = ServeOneRound(RoundOf(ctx, round == 1, round));
  if (outcome == WizardOutcome::Upgraded) {
    ctx.dialogs->RunModalDialog(ui::kSuccessDialog, SuccessDlgProc,
                                reinterpret_cast<intptr_t>(&ctx));
  }
  return outcome;
}

int RunUpgradeSequence(UpgradeContext& ctx, WizardOutcome startup) {
  const WizardOutcome outcome = startup == WizardOutcome::GoOn ? RunStages(ctx) : startup;
  // The machine ends exactly once: an end it did not see itself (a Cancel, a failure of this
  // PC's) cancels it, and the server forgets the device.
  if (ctx.machine != nullptr && !ctx.machine->Ended()) {
    CarryOut(ctx,
             ctx.machine->Fed([now = Now(ctx)](upgrade::UpgradeMachine& m) { m.Cancel(now); }));
  }
  return EndWizard(*ctx.dialogs, ctx.ending, outcome);
}

}  // namespace vrx::app
