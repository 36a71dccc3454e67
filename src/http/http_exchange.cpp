/*
 * Runs one GET to the device from a chosen local port and provides the text helpers that judge and
 * scrape an answer. HttpGet asks ConnectFromLocal for a connected socket, retrying while the
 * connection fails, then hands it to ExchangeOnSocket together with the context's Digest record
 * and device info. The text helpers keep no state and need NUL-terminated input.
 */
#include "http/http_exchange.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "auth/digest.h"
#include "core/bounded_copy.h"
#include "http/exchange_core.h"
#include "platform/clock.h"
#include "ui/report_error.h"

namespace vrx::http {
namespace {

// Ports localPort .. localPort + 100 are tried before giving up.
constexpr int kMaxBindFailures = 100;

}  // namespace

void FillSockaddr(Ipv4Address address, uint16_t port, platform::SocketAddress& out) {
  out.family = platform::kAddressFamilyIpv4;
  out.port = platform::HostToNetwork16(port);
  // 0 is the any-address in either byte order.
  out.address = address == 0 ? 0 : platform::HostToNetwork32(address);
}

// The family is not checked, so `in` must already hold an IPv4 address.
void UnpackSockaddr(const platform::SocketAddress& in, Ipv4Address& address, uint16_t& port) {
  address = platform::NetworkToHost32(in.address);
  port = platform::NetworkToHost16(in.port);
}

platform::Socket ConnectFromLocal(ui::DialogHost& dialogs, Ipv4Address localAddress,
                                  uint16_t localPort, Ipv4Address deviceAddress,
                                  uint16_t devicePort, int connectTimeoutMs) {
  platform::Socket socket = platform::Socket::Create(platform::Socket::Type::Stream);
  if (!socket.Valid())
    ui::ReportErrorAndExit(dialogs, "Upgrade Failed: Can't open HTTP socket");

  platform::SocketAddress address;
  uint16_t port = localPort;
  int failures = 0;
  // With localPort 5000 the ports 5000 to 5100 are tried: the 101st failure makes the count 101,
  // which exceeds the limit of 100.
  for (;;) {
    FillSockaddr(localAddress, port, address);
    if (socket.Bind(address))
      break;
    // Any failure, whatever its cause, moves on to the next port.
    if (++failures > kMaxBindFailures) {
      ui::ReportErrorAndExit(dialogs, "Upgrade Failed: Can't bind HTTP socket");
    }
    // The cast wraps 65535 to 0, and binding to port 0 lets the system pick a free port.
    port = static_cast<uint16_t>(port + 1);
  }

  FillSockaddr(deviceAddress, devicePort, address);
  // A failed connection is not fatal, unlike a failed create or bind: the empty socket makes
  // HttpGet try again from localPort.
  if (!socket.Connect(address, connectTimeoutMs)) {
    socket.Close();
    return platform::Socket();
  }
  return socket;
}

int32_t HttpGet(UpgradeContext& ctx, Ipv4Address localAddress, uint16_t localPort,
                Ipv4Address deviceAddress, uint16_t devicePort, const char* requestUri,
                char* buffer, int32_t capacity) {
  platform::Socket socket;
  for (int attempt = 0; attempt < kConnectAttempts && !socket.Valid(); ++attempt) {
    socket = ConnectFromLocal(*ctx.dialogs, localAddress, localPort, deviceAddress, devicePort,
                              ctx.settings.connectTimeoutMs);
  }
  // The same result as an exchange in which nothing arrived, so callers cannot tell the two apart.
  if (!socket.Valid())
    return 0;
  const ExchangeLimits limits{ctx.settings.connectTimeoutMs, ctx.settings.receiveIdleLimitMs,
                              ctx.settings.exchangeLimitMs};
  ResponseBuffer response(buffer, capacity);
  return ExchangeOnSocket(socket, deviceAddress, requestUri, ctx.digestAuthState, ctx.random,
                          *ctx.clock, limits, response, ctx.deviceInfo);
}

int ClassifyHttpResponse(const char* text, DigestAuthState& state, PseudoRandom& random) {
  static constexpr char kVersion[] = "HTTP/1.1";
  constexpr std::size_t kVersionLength = sizeof kVersion - 1;
  if (std::strncmp(text, kVersion, kVersionLength) != 0)
    return -1;

  const char* p = text + kVersionLength;
  if (*p == '\0')
    return -2;
  ++p;  // the separator after the version, whatever it is
  while (*p == ' ' || *p == '\t')
    ++p;
  if (*p == '\0')
    return -2;

  if (std::strncmp(p, "200", 3) == 0)
    return 0;
  if (std::strncmp(p, "401", 3) != 0)
    return 2;

  const char* challenge = std::strstr(p, "WWW-Authenticate:");
  if (challenge == nullptr)
    return 2;
  return auth::ParseDigestChallenge(challenge, state, random) == 0 ? 1 : 2;
}

char* ExtractLabeledValue(const char* text, const char* label, char* field, int limit) {
  const char* p = std::strstr(text, label);
  if (p == nullptr)
    return nullptr;
  // Pass every tag that follows the label: the value starts after a '>' not followed by '<'.
  do {
    // If a closing and an opening cell tag follow the label, the first '>' has a '<' right after
    // it, so the loop goes on to the second.
    p = std::strchr(p, '>');
    if (p == nullptr)
      return nullptr;
    ++p;
  } while (*p == '<');

  std::size_t length = std::strcspn(p, "<");
  // The extra byte is for the NUL: a limit of 127 gives 128. Widening before the addition keeps
  // the largest int from overflowing, and a negative limit gives no room at all.
  std::size_t capacity = limit < 0 ? 0 : static_cast<std::size_t>(limit) + 1;
  CopyBounded(field, capacity, std::string_view(p, length));
  return field;
}

}  // namespace vrx::http
