#pragma once
// One transfer of the image to the device that asked for it, on the listener's socket, behind
// the upload dialog (110); then the reboot wait and the version check.

#include <cstddef>
#include <cstdint>

#include "core/context.h"
#include "platform/net.h"
#include "tftp/reboot_wait.h"
#include "tftp/transfer_machine.h"
#include "ui/dialog_host.h"

namespace vrx::tftp {

inline constexpr std::size_t kTftpPacketBufferSize = 1024;
inline constexpr std::size_t kTftpFileNameSize = 128;
// The transfer loop serves the upload dialog at least this often, whatever the port brings.
inline constexpr uint32_t kPumpIntervalMs = 20;
// The upload dialog's bar and title change at most this often (and always at the end).
inline constexpr uint32_t kProgressIntervalMs = 20;
// The longest wait for a datagram between two looks at the clock and the dialog.
inline constexpr uint32_t kIdleWaitMs = 10;

struct TftpSession {
  char fileName[kTftpFileNameSize] = {};
  uint8_t packetBuffer[kTftpPacketBufferSize] = {};
  Ipv4Address localAddress = 0;
  Ipv4Address peerAddress = 0;  // the only source whose datagrams are looked at
  uint16_t localPort = 0;
  uint16_t peerPort = 0;
  platform::Socket* socket = nullptr;  // the listener's; the session never closes it
  uint32_t totalSize = 0;
};

// Serves the image of the current phase to the peer, then waits for the restart and checks the
// version. Returns Upgraded when the device took the image and reports the version expected;
// every other outcome has been reported to the user (Failed). Fatal failures end the process.
SessionOutcome RunTftpSession(UpgradeContext& ctx, platform::Socket& socket,
                              Ipv4Address localAddress, uint16_t localPort, Ipv4Address peerAddress,
                              uint16_t peerPort, const char* fileName);

// The transfer loop with dialog 110, then the steps after it.
SessionOutcome TftpTransfer(UpgradeContext& ctx, TftpSession& session);

// The transfer loop alone, on an already open upload dialog. Returns Completed or Failed.
TransferStatus RunTransferLoop(UpgradeContext& ctx, TftpSession& session, const uint8_t* image,
                               ui::DialogHandle uploadDialog);

// Build the packet in `buffer` (at least kTftpPacketBufferSize bytes) and send it as one
// datagram. The send result is returned; a lost send is repaired by retransmission.
int SendTftpOack(platform::Socket& socket, uint8_t* buffer, const platform::SocketAddress& peer,
                 uint32_t totalSize);
int SendTftpData(platform::Socket& socket, uint8_t* buffer, const uint8_t* payload,
                 uint32_t payloadSize, uint32_t block, const platform::SocketAddress& peer);

// "Target" or "Transition", as the captions show the phase.
const char* PhaseWord(UpgradePhaseValue phase);

}  // namespace vrx::tftp
