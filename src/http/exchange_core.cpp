#include "http/exchange_core.h"

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/digest.h"
#include "core/bounded_copy.h"
#include "core/ipv4.h"
#include "http/response_text.h"
#include "http/status_page.h"

namespace vrx::http {
namespace {

// The most bytes taken by one receive.
constexpr std::size_t kReceiveStep = 4096;

// Appends text to the request being built, never past `capacity` (which counts a NUL).
class RequestWriter {
 public:
  explicit RequestWriter(std::size_t capacity) : capacity_(capacity) {}

  void Append(std::string_view piece) {
    const std::size_t writable = Writable();
    text_.append(piece.data(), piece.size() < writable ? piece.size() : writable);
  }

  // Room left, the NUL included.
  std::size_t Room() const { return text_.size() < capacity_ ? capacity_ - text_.size() : 0; }
  std::string Take() { return std::move(text_); }

 private:
  // Characters that still fit before the NUL.
  std::size_t Writable() const { return Room() == 0 ? 0 : Room() - 1; }

  std::size_t capacity_;
  std::string text_;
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

std::string BuildGetRequest(const char* requestUri, Ipv4Address deviceAddress,
                            DigestAuthState& auth, std::size_t room) {
  RequestWriter request(room);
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
    // The line is written whole or not at all (BuildDigestAuthorization says 0 then).
    std::vector<char> line(request.Room() > 0 ? request.Room() : 1);
    const int length = auth::BuildDigestAuthorization(auth, line.data(), request.Room());
    if (length > 0)
      request.Append(std::string_view(line.data(), static_cast<std::size_t>(length)));
  }
  request.Append("\r\n");
  return request.Take();
}

std::size_t RequestRoom(int32_t capacity) {
  const std::size_t most = capacity < 0 ? 1 : static_cast<std::size_t>(capacity) + 1;
  return kRequestRoom < most ? kRequestRoom : most;
}

Response ExchangeBlocking(platform::Socket& socket, std::string request,
                          const ExchangeLimits& limits, int32_t capacity, platform::Clock& clock,
                          const std::atomic<bool>* cancel) {
  Exchange exchange(std::move(request), limits, capacity);
  const std::string_view unsent = exchange.Unsent();
  // A failed send goes unnoticed: the receive then normally yields nothing.
  socket.Send(unsent.data(), unsent.size());
  uint32_t now = clock.Milliseconds();
  exchange.Sent(unsent.size(), now);

  std::vector<char> chunk;
  while (!exchange.Done()) {
    // The socket's wait measures the limit: once it runs out (or a cancel cuts it short) the
    // receive ends as the limit says, whatever the clock shows.
    if (!WaitForBytes(socket, exchange.WaitMs(now), cancel)) {
      exchange.TimePassed(exchange.DeadlineMs());
      break;
    }
    const std::size_t room = exchange.Room();
    const std::size_t step = room < kReceiveStep ? room : kReceiveStep;
    if (chunk.size() < step)
      chunk.resize(step);
    const int n = socket.Receive(chunk.data(), step);
    if (n <= 0) {
      exchange.Closed();
      break;
    }
    now = clock.Milliseconds();
    exchange.Received(std::string_view(chunk.data(), static_cast<std::size_t>(n)), now);
  }
  return exchange.TakeResponse();
}

int32_t ExchangeOnSocket(platform::Socket& socket, Ipv4Address deviceAddress,
                         const char* requestUri, DigestAuthState& auth, PseudoRandom& random,
                         platform::Clock& clock, const ExchangeLimits& limits,
                         ResponseBuffer& buffer, DeviceInfo& info, ReceiveEnd* end,
                         const std::atomic<bool>* cancel) {
  std::string request =
      BuildGetRequest(requestUri, deviceAddress, auth, RequestRoom(buffer.Capacity()));
  const Response response =
      ExchangeBlocking(socket, std::move(request), limits, buffer.Capacity(), clock, cancel);
  const std::size_t size = response.Bytes().size();
  buffer.Reserve(size + 1);
  std::memcpy(buffer.Data(), response.Bytes().data(), size);
  buffer.Data()[size] = '\0';
  if (end != nullptr)
    *end = response.End();
  if (response.Empty())
    return 0;
  if (response.Challenge())
    auth::StoreDigestChallenge(*response.Challenge(), auth, random);
  if (response.Class() == HttpClass::Challenge)
    return -1;
  ReadLabels(response, info);
  return response.Size();
}

}  // namespace vrx::http
