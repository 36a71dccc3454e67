#include "http/exchange_core.h"

#include <cstring>
#include <string_view>

#include "auth/digest.h"
#include "core/bounded_copy.h"
#include "core/ipv4.h"
#include "http/response_text.h"

namespace vrx::http {
namespace {

// Every scraped value fits a 128-byte DeviceInfo field.
constexpr int kScrapeLimit = 127;
// A request is a few lines; the Digest header is the longest of them.
constexpr std::size_t kRequestRoom = 4096;
// A growing buffer grows by at least this much, so a large page takes few steps.
constexpr std::size_t kReceiveStep = 4096;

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

// Waits at most `timeoutMs` for bytes to read, looking at `cancel` between short slices.
bool WaitForBytes(platform::Socket& socket, int timeoutMs, const std::atomic<bool>* cancel) {
  if (cancel == nullptr)
    return socket.WaitReadable(timeoutMs);
  for (int left = timeoutMs;;) {
    if (cancel->load())
      return false;
    const int slice = left < platform::kCancelSliceMs ? left : platform::kCancelSliceMs;
    if (socket.WaitReadable(slice))
      return true;
    left -= slice;
    if (left <= 0)
      return false;
  }
}

}  // namespace

std::size_t ResponseBuffer::Reserve(std::size_t bytes) {
  const std::size_t most = capacity_ < 0 ? 1 : static_cast<std::size_t>(capacity_) + 1;
  std::size_t want = bytes < most ? bytes : most;
  if (growable_->size() < want) {
    // Doubling keeps the copies of a long page few.
    std::size_t doubled = growable_->size() * 2;
    growable_->resize(doubled > want ? (doubled < most ? doubled : most) : want);
  }
  return growable_->size();
}

platform::Socket ConnectFromEphemeralPort(Ipv4Address localAddress, Ipv4Address deviceAddress,
                                          uint16_t devicePort, int connectTimeoutMs,
                                          bool& socketFailed, const std::atomic<bool>* cancel) {
  socketFailed = false;
  platform::Socket socket = platform::Socket::Create(platform::Socket::Type::Stream);
  platform::SocketAddress address;
  platform::FillSockaddr(localAddress, 0, address);
  if (!socket.Valid() || !socket.Bind(address)) {
    socketFailed = true;
    return platform::Socket();
  }
  platform::FillSockaddr(deviceAddress, devicePort, address);
  if (!socket.Connect(address, connectTimeoutMs, cancel))
    return platform::Socket();
  return socket;
}

int32_t ExchangeOnSocket(platform::Socket& socket, Ipv4Address deviceAddress,
                         const char* requestUri, DigestAuthState& auth, PseudoRandom& random,
                         platform::Clock& clock, const ExchangeLimits& limits,
                         ResponseBuffer& buffer, DeviceInfo& info, ReceiveEnd* end,
                         const std::atomic<bool>* cancel) {
  // The request is written into the start of the buffer; the response later overwrites it.
  RequestWriter request(buffer.Data(), buffer.Reserve(kRequestRoom));
  request.Append("GET ");
  request.Append(requestUri);
  request.Append(" HTTP/1.1\r\n");
  char host[kIpv4TextSize];
  FormatIpv4(deviceAddress, host);
  request.Append("Host: ");
  request.Append(host);
  request.Append("\r\n");
  if (auth.password[0] != '\0') {
    ++auth.nonceCount;
    CopyBounded(auth.uri, requestUri);
    request.Advance(auth::BuildDigestAuthorization(auth, request.End(), request.Room()));
  }
  request.Append("\r\n");
  // A failed send goes unnoticed: the receive then normally yields nothing.
  socket.Send(buffer.Data(), request.Length());
  const uint32_t sentAt = clock.Milliseconds();

  const int32_t capacity = buffer.Capacity();
  int32_t received = 0;
  ReceiveEnd why = ReceiveEnd::Full;
  while (received < capacity) {
    // A device that stops sending, or never stops, must not hold the caller for ever.
    const uint32_t passed = clock.Milliseconds() - sentAt;
    const int limit = limits.exchangeLimitMs;
    if (passed >= static_cast<uint32_t>(limit)) {
      why = ReceiveEnd::TimeLimit;
      break;
    }
    const int left = limit - static_cast<int>(passed);
    const bool statusLine = limits.noIdleLimitAfterStatusLine && received > 0 &&
                            std::memchr(buffer.Data(), '\n', static_cast<std::size_t>(received));
    const bool idleFirst = !statusLine && limits.receiveIdleLimitMs <= left;
    if (!WaitForBytes(socket, idleFirst ? limits.receiveIdleLimitMs : left, cancel)) {
      why = idleFirst ? ReceiveEnd::Idle : ReceiveEnd::TimeLimit;
      break;
    }
    const std::size_t room = buffer.Reserve(static_cast<std::size_t>(received) + 1 + kReceiveStep) -
                             1 - static_cast<std::size_t>(received);
    const std::size_t wanted = static_cast<std::size_t>(capacity - received);
    char* data = buffer.Data();
    int n = socket.Receive(data + received, room < wanted ? room : wanted);
    if (n <= 0) {
      why = ReceiveEnd::Closed;
      break;
    }
    received += n;
    data[received] = '\0';
  }
  if (end != nullptr)
    *end = why;
  if (received == 0)
    return 0;

  const char* text = buffer.Data();
  if (ClassifyHttpResponse(text, auth, random) == HttpClass::Challenge)
    return -1;

  for (const ScrapedField& scraped : kScrapedFields) {
    ExtractLabeledValue(text, scraped.label, info.*scraped.field, kScrapeLimit);
  }
  return received;
}

}  // namespace vrx::http
