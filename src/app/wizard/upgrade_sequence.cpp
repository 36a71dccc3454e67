#include "app/wizard/upgrade_sequence.h"

#include <memory>
#include <string_view>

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

WizardOutcome SendUpgradeRequest(UpgradeContext& ctx) {
  char uri[upgrade::kUpgradeUriSize];
  upgrade::BuildUpgradeUri(uri, ctx.device.localAddress, ctx.tftpPort, ctx.device.expectedFileName);
  // Answered or not, the device may already be fetching the image: go on either way.
  return AskDevice(RequestsOf(ctx), uri).end;
}

// Until a thread has found the end, or `done` holds (GoOn then), looking every 10 ms.
template <typename Done>
WizardOutcome AwaitEnd(UpgradeContext& ctx, Done done) {
  for (;;) {
    if (ctx.ending.Posted())
      return ctx.ending.Outcome();
    if (done())
      return WizardOutcome::GoOn;
    ctx.clock->Sleep(10);
  }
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

  const DeviceAnswer query = AskDevice(RequestsOf(ctx), upgrade::kStatusPageUri);
  if (query.end != WizardOutcome::GoOn)
    return query.end;
  if (query.bytes <= 0)
    return WizardOutcome::NoResponse;

  if (ctx.Phase() == UpgradePhaseValue::Transition) {
    ctx.SetPhase(DecideUpgradePhase(FieldText(ctx.device.info.softwareVersion),
                                    ctx.settings.minimumDirectVersion));
  }

  int confirmDialog =
      ctx.Phase() == UpgradePhaseValue::Target ? ui::kConfirmDialog : ui::kTransitionConfirmDialog;
  if (RunWizardDialog(ctx, confirmDialog, ConfirmDlgProc) == 0)
    return WizardOutcome::ConfirmationCancelled;

  if (!ImageMayGoTo(ctx.settings, ctx.device.address))
    return WizardOutcome::StandInRefused;

  // The version the device runs now: after the restart the check asks again while it is shown.
  CopyBounded(ctx.versionBeforeRequest, FieldText(ctx.device.info.softwareVersion));
  if (const ServerOpened opened = StartFirmwareServer(ctx, ctx.device.localAddress);
      opened.end != WizardOutcome::GoOn)
    return opened.end;
  if (const WizardOutcome sent = SendUpgradeRequest(ctx); sent != WizardOutcome::GoOn)
    return sent;

  if (ctx.Phase() == UpgradePhaseValue::Transition) {
    // The upload thread sets Target once the transition image is in and the device restarted.
    if (const WizardOutcome waited =
            AwaitEnd(ctx, [&ctx] { return ctx.Phase() == UpgradePhaseValue::Target; });
        waited != WizardOutcome::GoOn)
      return waited;
    upgrade::MakeExpectedFileName(ctx.device, 1);
    ctx.tftpServer->Expect(kDevice, ctx.device.address, ctx.device.expectedFileName);
    if (const WizardOutcome sent = SendUpgradeRequest(ctx); sent != WizardOutcome::GoOn)
      return sent;
  }
  return AwaitEnd(ctx, [] { return false; });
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
  r.expectedVersion = target ? upgrade::ImageVersion(ctx.firmwareImage)
                             : std::string_view(ctx.settings.minimumDirectVersion);
  r.versionBefore = FieldText(ctx.versionBeforeRequest);
  r.variantImage = ctx.firmwareImage.phoneVariant != 0;
  r.requests = RequestsOf(ctx);
  return r;
}

ServerOpened OpenFirmwareServer(UpgradeContext& ctx, Ipv4Address local) {
  // The image of the phase: the transition image first, the firmware image after it.
  const bool target = ctx.Phase() == UpgradePhaseValue::Target;
  const uint8_t* image = target ? ctx.firmwareImage.data : ctx.settings.transitionImage;
  const uint32_t size = target ? ctx.firmwareImage.size : ctx.settings.transitionImageSize;
  ctx.uploadEvents = std::make_unique<UploadEvents>();
  ctx.tftpServer =
      std::make_unique<upgrade::TftpServer>(image, size, 1, *ctx.clock, *ctx.uploadEvents);
  upgrade::ListenFailure failure = upgrade::ListenFailure::None;
  const uint16_t port = ctx.tftpServer->Listen(local, ctx.settings.tftpFirstPort, &failure);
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
  int round = 1;
  WizardOutcome outcome = ServeOneRound(RoundOf(ctx, true, round));
  // A device that did not take the transition image never gets the target image.
  while (outcome == WizardOutcome::Upgraded && ctx.Phase() == UpgradePhaseValue::Transition) {
    // The main thread sees Target, names a new file and sends the second upgrade request.
    ctx.tftpServer->SetImage(ctx.firmwareImage.data, ctx.firmwareImage.size);
    // The second round's check asks again while the device reports what the first one read.
    CopyBounded(ctx.versionBeforeRequest, FieldText(ctx.device.info.softwareVersion));
    ctx.SetPhase(UpgradePhaseValue::Target);
    outcome = ServeOneRound(RoundOf(ctx, false, ++round));
  }
  if (outcome == WizardOutcome::Upgraded) {
    ctx.dialogs->RunModalDialog(ui::kSuccessDialog, SuccessDlgProc,
                                reinterpret_cast<intptr_t>(&ctx));
  }
  return outcome;
}

int RunUpgradeSequence(UpgradeContext& ctx, WizardOutcome startup) {
  const WizardOutcome outcome = startup == WizardOutcome::GoOn ? RunStages(ctx) : startup;
  return EndWizard(*ctx.dialogs, ctx.ending, outcome);
}

}  // namespace vrx::app
