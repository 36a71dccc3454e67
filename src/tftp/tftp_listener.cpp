#include "tftp/tftp_listener.h"

#include <mutex>
#include <new>

#include "http/http_exchange.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "tftp/progress_dialog.h"
#include "tftp/tftp_packets.h"
#include "tftp/tftp_session.h"
#include "ui/dialog_templates.h"
#include "ui/report_error.h"

namespace vrx::tftp {

const char* const kWaitingHelpText =
    "Firmware upload will begin when the VRX is idle, where the VRX will request to download the "
    "firmware from this PC using TFTP at the first available UDP port starting at port number "
    "69.\r\n\r\nIf firmware download does not start, please check that you have done the "
    "following: a) Hangup properly all the phones attached to the VRX, b) Disable any firewall "
    "software (such as Internet Connection Firewall) on this PC, and c) Make sure that this PC "
    "and the VRX are on the same LAN subnet; it will not work for example if this PC is behind a "
    "router while the VRX is in front of it.";

namespace {

struct RequestSource {
  Ipv4Address address = 0;
  uint16_t port = 0;
};

// Polls until the device's read request for the expected name arrives. Only requests from the
// address the user typed are taken: any other host could otherwise claim the transfer.
RequestSource WaitForReadRequest(UpgradeContext& ctx, TftpListener& listener,
                                 ui::DialogHandle dialog) {
  ui::DialogHost& host = *dialog->host;
  platform::Clock& clock = *ctx.clock;
  int waitingCounter = 0;
  uint32_t lastPump = clock.Milliseconds();
  for (;;) {
    platform::SocketAddress from;
    int received = listener.socket.ReceiveFrom(listener.receiveBuffer, kListenerBufferSize, from);
    if (received <= 0) {
      // Wait up to 1 ms, but wake for a datagram at once.
      listener.socket.WaitReadable(1);
      waitingCounter = (waitingCounter + 1) % kWaitingCounterWrap;
      host.SetProgressPosition(dialog, ui::kProgressBarId, waitingCounter);
      ui::DeliverAllMessages(dialog);
      lastPump = clock.Milliseconds();
      continue;
    }
    RequestSource source;
    http::UnpackSockaddr(from, source.address, source.port);
    if (source.address == ctx.deviceAddress) {
      std::lock_guard lock(ctx.expectedFileNameLock);
      if (IsReadRequestFor(listener.receiveBuffer, static_cast<std::size_t>(received),
                           ctx.expectedFileName))
        return source;
    }
    // A port that never falls silent must not shut out Cancel.
    const uint32_t now = clock.Milliseconds();
    if (now - lastPump >= kPumpIntervalMs) {
      ui::DeliverAllMessages(dialog);
      lastPump = now;
    }
  }
}

}  // namespace

TftpListener* OpenTftpListener(UpgradeContext& ctx, Ipv4Address local) {
  auto* listener = new (std::nothrow) TftpListener;
  if (listener == nullptr) {
    ui::ReportErrorAndExit(*ctx.dialogs, "Upgrade Failed: Can't malloc for TFTP listener");
  }
  listener->socket = platform::Socket::Create(platform::Socket::Type::Datagram);
  if (!listener->socket.Valid()) {
    ui::ReportErrorAndExit(*ctx.dialogs, "Upgrade Failed: Can't create TFTP listener socket");
  }
  // Room for a flood from another host on the LAN, so that it does not push the device's
  // requests and ACKs out of the queue. Refused or granted in part, the transfer still works.
  listener->socket.SetReceiveBufferSize(kListenerReceiveQueueBytes);
  uint32_t port = ctx.settings.tftpFirstPort;
  for (int failures = 0;;) {
    platform::SocketAddress address;
    http::FillSockaddr(local, static_cast<uint16_t>(port), address);
    if (port <= 0xFFFFu && listener->socket.Bind(address))
      break;
    if (++failures == kPortSearchLength) {
      ui::ReportErrorAndExit(*ctx.dialogs, "Upgrade Failed: Can't bind TFTP listener socket");
    }
    ++port;
  }
  listener->localAddress = local;
  listener->port = static_cast<uint16_t>(port);
  return listener;
}

uint16_t StartTftpListener(UpgradeContext& ctx, Ipv4Address local) {
  TftpListener* listener = OpenTftpListener(ctx, local);
  if (!platform::StartDetachedThread([&ctx, listener] { TftpListenerThread(ctx, *listener); })) {
    ui::ReportErrorAndExit(*ctx.dialogs, "Upgrade Failed: Can't start TFTP listener");
  }
  return listener->port;
}

SessionOutcome ServeOneRequest(UpgradeContext& ctx, TftpListener& listener, bool withHelpText) {
  ui::DialogHost& host = *ctx.dialogs;
  ui::DialogHandle dialog = host.CreateModelessDialog(ui::kWaitingDialog, ProgressDlgProc,
                                                      reinterpret_cast<intptr_t>(&ctx));
  host.ShowDialog(dialog);
  host.SetProgressRange(dialog, ui::kProgressBarId, 0, kWaitingCounterWrap);
  host.SetProgressPosition(dialog, ui::kProgressBarId, 0);
  if (withHelpText)
    host.SetItemText(dialog, kHelpTextId, kWaitingHelpText);
  listener.socket.SetNonBlocking(true);

  RequestSource source = WaitForReadRequest(ctx, listener, dialog);
  host.DestroyDialog(dialog);
  // The name sits inside the receive buffer after the opcode, NUL-terminated (checked above).
  const char* name = reinterpret_cast<const char*>(listener.receiveBuffer + 2);
  return RunTftpSession(ctx, listener.socket, listener.localAddress, listener.port, source.address,
                        source.port, name);
}

void TftpListenerThread(UpgradeContext& ctx, TftpListener& listener) {
  SessionOutcome outcome = ServeOneRequest(ctx, listener, true);
  // A device that did not take the transition image never gets the target image.
  while (outcome == SessionOutcome::Upgraded && ctx.Phase() == UpgradePhaseValue::Transition) {
    // The main thread sees Target, names a new file and sends the second upgrade request.
    ctx.SetPhase(UpgradePhaseValue::Target);
    outcome = ServeOneRequest(ctx, listener, false);
  }
  listener.socket.Close();
  platform::EndProcess();
}

}  // namespace vrx::tftp
