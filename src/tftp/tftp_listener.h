#pragma once
// The TFTP listener: binds the UDP port the device is told to use, waits behind the waiting
// dialog (114) for the device's read request of the expected file, and hands the socket to the
// transfer session.

#include <cstddef>
#include <cstdint>

#include "core/context.h"
#include "platform/net.h"
#include "tftp/reboot_wait.h"

namespace vrx::tftp {

inline constexpr int kPortSearchLength = 100;
inline constexpr std::size_t kListenerBufferSize = 1024;
inline constexpr int kWaitingCounterWrap = 1000;
inline constexpr int kHelpTextId = 1022;
// The socket's receive queue: a few seconds of a 100 Mbit/s flood.
inline constexpr int kListenerReceiveQueueBytes = 8 << 20;

extern const char* const kWaitingHelpText;

// Lives for the whole run once started.
struct TftpListener {
  Ipv4Address localAddress = 0;
  uint16_t port = 0;
  platform::Socket socket;
  uint8_t receiveBuffer[kListenerBufferSize] = {};
};

// Binds a UDP socket on `local` at ctx.settings.tftpFirstPort or one of the next 99 ports,
// starts TftpListenerThread and returns the bound port. Failures (a thread that cannot be
// started included) are reported and end the process.
uint16_t StartTftpListener(UpgradeContext& ctx, Ipv4Address local);

// Creates and binds the listener without starting its thread (the first part of
// StartTftpListener; same failures).
TftpListener* OpenTftpListener(UpgradeContext& ctx, Ipv4Address local);

// The thread routine: serves the device, then, in the Target phase, closes the socket and ends
// the process. After a Transition phase that went through it switches to Target and serves the
// second request; after one that failed (already reported) it ends the process.
[[noreturn]] void TftpListenerThread(UpgradeContext& ctx, TftpListener& listener);

// One round: opens dialog 114 (with the help text when asked), waits for the matching read
// request, closes the dialog and runs the session. Returns the session's outcome.
SessionOutcome ServeOneRequest(UpgradeContext& ctx, TftpListener& listener, bool withHelpText);

}  // namespace vrx::tftp
