#include "http/http_exchange.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "auth/digest.h"
#include "core/bounded_copy.h"
#include "platform/clock.h"
#include "ui/report_error.h"

namespace vrx::http {
namespace {

// Each connection attempt creates a fresh socket and starts its bind search over.
constexpr int kConnectAttempts = 10;
// Ports localPort .. localPort + 100 are tried before giving up.
constexpr int kMaxBindFailures = 100;
// Every scraped value fits a 128-byte DeviceInfo field.
constexpr int kScrapeLimit = 127;

struct ScrapedField {
  const char* label;
  char (DeviceInfo::*field)[kDeviceInfoFieldSize];
};

// Scraped in this order; each search covers the whole response.
constexpr ScrapedField kScrapedFields[] = {
    {"Product Name:", &DeviceInfo::productName},
    {"MAC Address:", &DeviceInfo::macAddress},
    {"Software Version:", &DeviceInfo::softwareVersion},
    {"Hardware Version:", &DeviceInfo::hardwareVersion},
    {"Serial Number:", &DeviceInfo::serialNumber},
};

// Appends text to the request being built, never past `capacity` (which counts a NUL).
class RequestWriter {
 public:
  RequestWriter(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}

  void Append(std::string_view piece) {
    std::size_t n = piece.size() < Writable() ? piece.size() : Writable();
    std::memcpy(buffer_ + length_, piece.data(), n);
    length_ += n;
    if (length_ < capacity_)
      buffer_[length_] = '\0';
  }

  char* End() { return buffer_ + length_; }
  std::size_t Room() const { return length_ < capacity_ ? capacity_ - length_ : 0; }
  // Moves the end on by `n` characters written in place, clamped to what fits.
  void Advance(int n) {
    if (n <= 0)
      return;
    length_ += static_cast<std::size_t>(n) < Writable() ? static_cast<std::size_t>(n) : Writable();
  }
  std::size_t Length() const { return length_; }

 private:
  // Characters that still fit before the NUL.
  std::size_t Writable() const { return Room() == 0 ? 0 : Room() - 1; }

  char* buffer_;
  std::size_t capacity_;
  std::size_t length_ = 0;
};

}  // namespace

void FillSockaddr(Ipv4Address address, uint16_t port, platform::SocketAddress& out) {
  out.family = platform::kAddressFamilyIpv4;
  out.port = platform::HostToNetwork16(port);
  // 0 is the any-address in either byte order.
  out.address = address == 0 ? 0 : platform::HostToNetwork32(address);
}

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
  for (;;) {
    FillSockaddr(localAddress, port, address);
    if (socket.Bind(address))
      break;
    // Any failure, whatever its cause, moves on to the next port.
    if (++failures > kMaxBindFailures) {
      ui::ReportErrorAndExit(dialogs, "Upgrade Failed: Can't bind HTTP socket");
    }
    port = static_cast<uint16_t>(port + 1);
  }

  FillSockaddr(deviceAddress, devicePort, address);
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
  if (!socket.Valid())
    return 0;

  // The request is written into the start of the buffer; the response later overwrites it.
  RequestWriter request(buffer, static_cast<std::size_t>(capacity) + 1);
  request.Append("GET ");
  request.Append(requestUri);
  request.Append(" HTTP/1.1\r\n");
  char hostLine[32];
  std::snprintf(hostLine, sizeof hostLine, "Host: %u.%u.%u.%u\r\n", (deviceAddress >> 24) & 0xFFu,
                (deviceAddress >> 16) & 0xFFu, (deviceAddress >> 8) & 0xFFu, deviceAddress & 0xFFu);
  request.Append(hostLine);
  DigestAuthState& auth = ctx.digestAuthState;
  if (auth.password[0] != '\0') {
    ++auth.nonceCount;
    CopyBounded(auth.uri, requestUri);
    request.Advance(auth::BuildDigestAuthorization(auth, request.End(), request.Room()));
  }
  request.Append("\r\n");
  // A failed send goes unnoticed: the receive then normally yields nothing.
  socket.Send(buffer, request.Length());
  const uint32_t sentAt = ctx.clock->Milliseconds();

  int32_t received = 0;
  while (received < capacity) {
    // A device that stops sending, or never stops, must not hold the wizard for ever.
    const uint32_t passed = ctx.clock->Milliseconds() - sentAt;
    const int limit = ctx.settings.exchangeLimitMs;
    if (passed >= static_cast<uint32_t>(limit))
      break;
    const int left = limit - static_cast<int>(passed);
    if (!socket.WaitReadable(
            left < ctx.settings.receiveIdleLimitMs ? left : ctx.settings.receiveIdleLimitMs))
      break;
    int n = socket.Receive(buffer + received, static_cast<std::size_t>(capacity - received));
    if (n <= 0)
      break;
    received += n;
    buffer[received] = '\0';
  }
  if (received == 0)
    return 0;

  if (ClassifyHttpResponse(buffer, auth, ctx.random) == 1)
    return -1;

  for (const ScrapedField& scraped : kScrapedFields) {
    ExtractLabeledValue(buffer, scraped.label, ctx.deviceInfo.*scraped.field, kScrapeLimit);
  }
  return received;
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
    p = std::strchr(p, '>');
    if (p == nullptr)
      return nullptr;
    ++p;
  } while (*p == '<');

  std::size_t length = std::strcspn(p, "<");
  std::size_t capacity = limit < 0 ? 0 : static_cast<std::size_t>(limit) + 1;
  CopyBounded(field, capacity, std::string_view(p, length));
  return field;
}

}  // namespace vrx::http
