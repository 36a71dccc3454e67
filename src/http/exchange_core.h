#pragma once
// The wire part of one exchange with the device's web server on a blocking socket, for every
// front end: the GET request (with the Digest header when a password is known) and the bounded
// receive, run on the Exchange machine. The caller owns the connection, the Digest record and
// the buffer, so each device of a fleet brings its own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/pseudo_random.h"
#include "core/records.h"
#include "http/exchange.h"
#include "http/response.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace vrx::http {

// Connection attempts of one exchange, each with a fresh socket, one straight after the other.
inline constexpr int kConnectAttempts = 10;

// A request is a few lines; the Digest header is the longest of them. A request is cut to
// this many bytes, less one.
inline constexpr std::size_t kRequestRoom = 4096;

// Where the request is written and its response received: storage that grows with the
// response. At most `capacity` bytes are received and a NUL follows the last one.
class ResponseBuffer {
 public:
  ResponseBuffer(std::vector<char>& growable, int32_t capacity)
      : growable_(&growable), capacity_(capacity) {}

  int32_t Capacity() const { return capacity_; }
  // Room for at least `bytes` (NUL included, never more than capacity + 1) from the start;
  // returns how many bytes may be written from Data().
  std::size_t Reserve(std::size_t bytes);
  char* Data() { return growable_->data(); }

 private:
  std::vector<char>* growable_;
  int32_t capacity_;
};

// A blocking TCP socket connected from `localAddress` on a port the system picks, or an
// invalid one when no connection was made within the limit. `socketFailed` tells a socket that
// could not be created or bound (a problem of this PC) from a device that did not answer.
platform::Socket ConnectFromEphemeralPort(Ipv4Address localAddress, Ipv4Address deviceAddress,
                                          uint16_t devicePort, int connectTimeoutMs,
                                          bool& socketFailed,
                                          const std::atomic<bool>* cancel = nullptr);

// "GET requestUri HTTP/1.1", the Host line with the device's dotted address and, when a
// password is known, the Digest Authorization line: for that the nonce count moves on by one
// and the digest-uri becomes `requestUri` first. At most `room` - 1 bytes; an Authorization
// line that does not fit whole is left out.
std::string BuildGetRequest(const char* requestUri, Ipv4Address deviceAddress,
                            DigestAuthState& auth, std::size_t room = kRequestRoom);

// The request room for an answer of at most `capacity` bytes: a request never takes more room
// than its answer may.
std::size_t RequestRoom(int32_t capacity);

// Sends `request` on the connected socket and receives the answer, at most `capacity` bytes,
// within `limits`. Once `cancel` is set the receive stops within platform::kCancelSliceMs,
// keeping what came (as if the wait had run out).
Response ExchangeBlocking(platform::Socket& socket, std::string request,
                          const ExchangeLimits& limits, int32_t capacity, platform::Clock& clock,
                          const std::atomic<bool>* cancel = nullptr);

// Sends "GET requestUri" on the connected socket and receives the answer into `buffer`.
// -1: the device sent a challenge, now parsed into `auth`. Otherwise the number of response
// bytes (0 when nothing arrived); an answer that is not a challenge is scraped into `info`
// (ReadLabels). The bytes received are in `buffer`, a NUL after them.
// `end`, when given, receives why the receive stopped. Once `cancel` is set the receive stops
// within platform::kCancelSliceMs, keeping what came.
int32_t ExchangeOnSocket(platform::Socket& socket, Ipv4Address deviceAddress,
                         const char* requestUri, DigestAuthState& auth, PseudoRandom& random,
                         platform::Clock& clock, const ExchangeLimits& limits,
                         ResponseBuffer& buffer, DeviceInfo& info, ReceiveEnd* end = nullptr,
                         const std::atomic<bool>* cancel = nullptr);

}  // namespace vrx::http
