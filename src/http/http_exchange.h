#pragma once
// One HTTP/1.1 GET exchange with the device's web server, from a chosen local address, and the
// scraping of the five status-page values into DeviceInfo.

#include <cstdint>

#include "core/context.h"
#include "core/records.h"
#include "platform/net.h"

namespace vrx::ui {
class DialogHost;
}

namespace vrx::http {

// Host-order address and port to and from the socket layer's network-order record.
// An address of 0 gives the any-address.
void FillSockaddr(Ipv4Address address, uint16_t port, platform::SocketAddress& out);
void UnpackSockaddr(const platform::SocketAddress& in, Ipv4Address& address, uint16_t& port);

// A connected, blocking TCP socket from localAddress (bind search from localPort up, 101 ports),
// or an invalid socket when the connection failed or took longer than `connectTimeoutMs`. No
// socket or no bindable port: the error is reported and the process ends.
platform::Socket ConnectFromLocal(ui::DialogHost& dialogs, Ipv4Address localAddress,
                                  uint16_t localPort, Ipv4Address deviceAddress,
                                  uint16_t devicePort,
                                  int connectTimeoutMs = platform::kConnectTimeoutMs);

// -1: the device sent a challenge, now parsed into ctx.digestAuthState.
// Otherwise the number of response bytes (0 when no connection or nothing arrived). The
// receive ends when the device closes, fails, sends nothing for receiveIdleLimitMs, or
// exchangeLimitMs after the request went out (ctx.settings); what arrived by then counts.
int32_t HttpGet(UpgradeContext& ctx, Ipv4Address localAddress, uint16_t localPort,
                Ipv4Address deviceAddress, uint16_t devicePort, const char* requestUri,
                char* buffer, int32_t capacity);

// -1: not "HTTP/1.1"; -2: no status; 0: 200; 1: 401 with a usable challenge (parsed into
// `state`); 2: anything else.
int ClassifyHttpResponse(const char* text, DigestAuthState& state, PseudoRandom& random);

// Copies the value after `label` (past the tags that follow it) into `field`, at most `limit`
// characters and a NUL; returns `field`, or null with `field` untouched.
char* ExtractLabeledValue(const char* text, const char* label, char* field, int limit);

}  // namespace vrx::http
