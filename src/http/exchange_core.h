#pragma once
// The wire part of one exchange with the device's web server, for every front end: the GET request
// (with the Digest header when a password is known), the bounded receive, classification and
// scraping. The caller owns the connection, the Digest record and the buffer, so each device of a
// fleet brings its own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/pseudo_random.h"
#include "core/records.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace vrx::http {

// Connection attempts of one exchange, each with a fresh socket, one straight after the other.
inline constexpr int kConnectAttempts = 10;

// Time limits of one exchange.
struct ExchangeLimits {
  int connectTimeoutMs = platform::kConnectTimeoutMs;  // each connection attempt
  int receiveIdleLimitMs = 10000;                      // no byte for this long ends the receive
  int exchangeLimitMs = 60000;  // the receive ends this long after the request went out
  // Once the status line has arrived, the answer is read until exchangeLimitMs however long it
  // pauses (the version check after a restart, on a device still busy).
  bool noIdleLimitAfterStatusLine = false;
};

// Why the receive of an exchange stopped.
enum class ReceiveEnd {
  Closed,     // the device closed the connection (or it failed)
  Idle,       // nothing arrived for receiveIdleLimitMs
  TimeLimit,  // exchangeLimitMs passed after the request went out
  Full,       // the buffer's capacity was reached
};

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

// Sends "GET requestUri" on the connected socket and receives the answer into `buffer`.
// -1: the device sent a challenge, now parsed into `auth`. Otherwise the number of response
// bytes (0 when nothing arrived); an answer that is not a challenge is scraped into `info`.
// `end`, when given, receives why the receive stopped. Once `cancel` is set the receive stops
// within platform::kCancelSliceMs, keeping what came.
int32_t ExchangeOnSocket(platform::Socket& socket, Ipv4Address deviceAddress,
                         const char* requestUri, DigestAuthState& auth, PseudoRandom& random,
                         platform::Clock& clock, const ExchangeLimits& limits,
                         ResponseBuffer& buffer, DeviceInfo& info, ReceiveEnd* end = nullptr,
                         const std::atomic<bool>* cancel = nullptr);

}  // namespace vrx::http
