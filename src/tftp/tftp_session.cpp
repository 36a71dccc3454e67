/*
 * Carries one image transfer from the option acknowledgement to the verdict on the new version.
 * RunTftpSession holds the session object for the length of the call, TftpTransfer opens the
 * upload dialog and orders the steps, and RunTransferLoop moves the packets. The loop does the
 * socket, clock and dialog work, while TransferMachine decides what to send and when the transfer
 * is over. A pass carries out the machine's last output, then feeds it the next datagram or the
 * time.
 */
#include "tftp/tftp_session.h"

#include <cstdio>
#include <new>

#include "core/bounded_copy.h"
#include "http/http_exchange.h"
#include "platform/clock.h"
#include "tftp/progress_dialog.h"
#include "tftp/reboot_wait.h"
#include "tftp/tftp_packets.h"
#include "ui/dialog_templates.h"
#include "ui/report_error.h"

namespace vrx::tftp {
namespace {

// The image of the phase: the transition image first, the firmware image after it.
void ImageOfPhase(const UpgradeContext& ctx, const uint8_t*& data, uint32_t& size) {
  if (ctx.Phase() == UpgradePhaseValue::Transition) {
    data = ctx.settings.transitionImage;
    size = ctx.settings.transitionImageSize;
  } else {
    data = ctx.firmwareImage.data;
    size = ctx.firmwareImage.size;
  }
}

void ShowProgress(UpgradeContext& ctx, ui::DialogHandle dialog, const TransferMachine& machine) {
  ui::DialogHost& host = *dialog->host;
  // The bar counts blocks, to match the range set in TftpTransfer, while the title counts bytes.
  host.SetProgressPosition(dialog, ui::kProgressBarId, static_cast<int>(machine.Block()));
  // Formatted with room to spare, then cut to the title's 128 bytes.
  char line[256];
  std::snprintf(line, sizeof line, "Uploading %s Firmware to VRX@%s %d/%d Bytes",
                PhaseWord(ctx.Phase()), ctx.deviceAddressText,
                static_cast<int32_t>(machine.BytesAcknowledged()),
                static_cast<int32_t>(machine.TotalSize()));
  char title[128];
  CopyBounded(title, line);
  host.SetCaption(dialog, title);
}

}  // namespace

const char* PhaseWord(UpgradePhaseValue phase) {
  return phase == UpgradePhaseValue::Transition ? "Transition" : "Target";
}

int SendTftpOack(platform::Socket& socket, uint8_t* buffer, const platform::SocketAddress& peer,
                 uint32_t totalSize) {
  // The buffer is far larger than the 29 bytes of the longest OACK, so the builder does not return
  // 0 here.
  std::size_t length = BuildTftpOack(buffer, kTftpPacketBufferSize, totalSize);
  return socket.SendTo(buffer, length, peer);
}

int SendTftpData(platform::Socket& socket, uint8_t* buffer, const uint8_t* payload,
                 uint32_t payloadSize, uint32_t block, const platform::SocketAddress& peer) {
  std::size_t length = BuildTftpData(buffer, kTftpPacketBufferSize, payload, payloadSize, block);
  return socket.SendTo(buffer, length, peer);
}

SessionOutcome RunTftpSession(UpgradeContext& ctx, platform::Socket& socket,
                              Ipv4Address localAddress, uint16_t localPort, Ipv4Address peerAddress,
                              uint16_t peerPort, const char* fileName) {
  // The nothrow form gives a null pointer, so that running out of memory ends in a message and not
  // in an exception.
  auto* session = new (std::nothrow) TftpSession;
  if (session == nullptr) {
    ui::ReportErrorAndExit(*ctx.dialogs, "Upgrade Failed: Can't malloc for TFTP session");
  }
  session->socket = &socket;
  session->localAddress = localAddress;
  session->localPort = localPort;
  session->peerAddress = peerAddress;
  session->peerPort = peerPort;
  CopyBounded(session->fileName, fileName);
  SessionOutcome outcome = TftpTransfer(ctx, *session);
  delete session;
  return outcome;
}

TransferStatus RunTransferLoop(UpgradeContext& ctx, TftpSession& session, const uint8_t* image,
                               ui::DialogHandle uploadDialog) {
  platform::Socket& socket = *session.socket;
  socket.SetNonBlocking(true);
  platform::SocketAddress peer;
  http::FillSockaddr(session.peerAddress, session.peerPort, peer);
  platform::Clock& clock = *ctx.clock;
  ui::DialogHost& host = *uploadDialog->host;

  // The machine starts at block 0, for which its packet is the OACK; the peer's ACK of block 0
  // brings the first DATA.
  TransferMachine machine(image, session.totalSize);
  uint32_t now = clock.Milliseconds();
  TransferOutput out = machine.Start(now);
  // The dialog is pumped at least every kPumpIntervalMs, however busy the port; the bar and
  // title at most every kProgressIntervalMs, and always at the end.
  uint32_t lastPump = now;
  // One interval in the past, so the first change is shown at once. The unsigned difference holds
  // across zero: with now at 5 this is 4294967281, and 5 minus that is 20.
  uint32_t lastShown = now - kProgressIntervalMs;
  bool progressPending = false;
  // Each received datagram overwrites the packet sent before it. That does no harm, because the
  // payload pointer leads into the image and a resend builds its packet anew.
  uint8_t* buffer = session.packetBuffer;
  for (;;) {
    if (out.send == TransferOutput::Send::Oack) {
      SendTftpOack(socket, buffer, peer, session.totalSize);
    } else if (out.send == TransferOutput::Send::Data) {
      SendTftpData(socket, buffer, out.payload, out.payloadSize, out.block, peer);
    }
    // A change that comes too soon to be shown stays pending, so a later pass shows it even if
    // that pass brings no change of its own.
    progressPending = progressPending || out.progressChanged;
    if (progressPending &&
        (out.status != TransferStatus::Running || now - lastShown >= kProgressIntervalMs)) {
      ShowProgress(ctx, uploadDialog, machine);
      lastShown = now;
      progressPending = false;
    }
    // Left only after the display step above, so the last block's progress reaches the dialog.
    if (out.status != TransferStatus::Running)
      return out.status;

    platform::SocketAddress from;
    int received = socket.ReceiveFrom(buffer, kTftpPacketBufferSize, from);
    now = clock.Milliseconds();
    // A length of 0 goes to the machine too, whose length checks ignore the content.
    if (received >= 0) {
      Ipv4Address fromAddress = 0;
      uint16_t fromPort = 0;
      http::UnpackSockaddr(from, fromAddress, fromPort);
      if (fromAddress == session.peerAddress && fromPort == session.peerPort) {
        out = machine.OnPeerDatagram(now, buffer, static_cast<std::size_t>(received));
      } else {
        // The content is not looked at, but the machine still checks its periods, so steady
        // traffic from elsewhere cannot hold off a resend or the time-out.
        out = machine.OnForeignDatagram(now);
      }
      if (now - lastPump >= kPumpIntervalMs) {
        host.DeliverOneMessage(uploadDialog);
        lastPump = now;
      }
      continue;
    }
    // Nothing waiting: serve the dialog when it is due (not once per block: in lock-step the
    // port is empty after every DATA sent), then wait for a datagram, but no longer than the
    // current period or kIdleWaitMs. A datagram ends the wait at once, so the lock-step
    // transfer is never paced by the wait.
    if (now - lastPump >= kPumpIntervalMs) {
      host.DeliverOneMessage(uploadDialog);
      lastPump = now;
    }
    // With 3 ms left in the period the wait is 3 ms, with 400 ms left it is 10 ms. At 0 the wait
    // is skipped and the machine is told the time straight away.
    uint32_t wait = machine.TimeToNextPeriod(now);
    if (wait > kIdleWaitMs)
      wait = kIdleWaitMs;
    if (wait > 0 && socket.WaitReadable(static_cast<int>(wait))) {
      // Cleared because the next pass would otherwise send the last packet again before reading
      // the datagram that ended the wait.
      out = TransferOutput{};
      continue;
    }
    // The wait has used up time, so the clock is read again. The machine answers with a resend, a
    // failure or nothing to do.
    now = clock.Milliseconds();
    out = machine.OnTimePassed(now);
  }
}

SessionOutcome TftpTransfer(UpgradeContext& ctx, TftpSession& session) {
  const uint8_t* image = nullptr;
  ImageOfPhase(ctx, image, session.totalSize);
  ui::DialogHost& host = *ctx.dialogs;
  ui::DialogHandle dialog = host.CreateModelessDialog(ui::kUploadDialog, ProgressDlgProc,
                                                      reinterpret_cast<intptr_t>(&ctx));
  host.ShowDialog(dialog);
  // 1000 bytes make 1 + 1 = 2 blocks; 1024 bytes make 2 + 1 = 3, the last one empty.
  uint32_t blockCount = session.totalSize / kBlockSize + 1;
  host.SetProgressRange(dialog, ui::kProgressBarId, 0, static_cast<int>(blockCount & 0xFFFFu));

  TransferStatus status = RunTransferLoop(ctx, session, image, dialog);

  // This destroys the dialog, so the handle must not be used below. The host came from ctx and not
  // from the dialog, so it can still show the error.
  WaitForDeviceRestart(ctx, dialog);
  if (status != TransferStatus::Completed) {
    ui::ReportError(host, "Upgrade Failed: Firmware Upload Incomplete");
    return SessionOutcome::Failed;
  }
  return VerifyUpgradedVersion(ctx, session);
}

}  // namespace vrx::tftp
