#pragma once
// The requests of one device's upgrade, over that device's own state: the status query and the
// upgrade request with their Digest answers and limits, for the wizard's one device and the
// command line's many. How the local port is chosen, how long a connection may take and how
// large an answer may be are settings of the front end.
//
// Each step only records what happened; the front end decides what to say about it. Every
// blocking call takes a cancel token and returns within about 100 ms of a cancel.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "core/pseudo_random.h"
#include "core/records.h"
#include "http/exchange_core.h"
#include "http/status_page.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "upgrade/cancel.h"

namespace vrx::upgrade {

inline constexpr const char* kStatusPageUri = "/admin/advanced";
// The device's web server.
inline constexpr uint16_t kDeviceWebPort = 80;

struct StepSettings {
  http::ExchangeLimits limits;
  uint16_t devicePort = kDeviceWebPort;
  int connectAttempts = http::kConnectAttempts;
  // Largest response kept, as the wizard's buffer (131071 bytes); the buffer grows up to it.
  int32_t responseCapacity = kHttpCapacity;
  // 0: a local port the system picks. Otherwise each connection attempt binds the first free
  // port of this one and the next kLocalPortSearchLength - 1 (the wizard starts at 23456).
  uint16_t firstLocalPort = 0;
  // How status queries are read: strictly, as the command line does, or as the wizard does.
  http::PageReading pageReading = http::PageReading::Strict;
};

inline constexpr int kLocalPortSearchLength = 101;

// One device's state through its steps. Written only by the thread running its current step.
struct DeviceState {
  Ipv4Address address = 0;
  Ipv4Address localAddress = 0;  // the PC address the device talks to and fetches from
  DigestAuthState digest;        // the device's own nonce, count and credentials
  DeviceInfo info;
  char expectedFileName[kExpectedFileNameSize] = {};
  PseudoRandom random;  // seeded per device: the file name and the Digest client nonce
  // RunStatusQuery under the strict reading: the page's values, and what answered instead of a
  // status page (empty when it was one).
  http::PageValues page;
  std::string notADevice;
  // The last exchange: why its receive stopped, and the bytes it received (-1: a challenge).
  http::ReceiveEnd receiveEnd = http::ReceiveEnd::Closed;
  int32_t received = 0;
};

enum class RequestOutcome {
  Answered,          // the device sent an answer that is not a challenge, read once
  NoAnswer,          // no connection, or nothing came back within the limits
  PasswordRequired,  // a challenge, and no password is known
  PasswordRefused,   // a challenge again although the password was sent
  SocketFailed,      // this PC could not create or bind a socket
  NotADevice,        // a strict status query: something answered, but not a VRX status page
  NoLocalPort,       // no port of the local port search could be bound (firstLocalPort set)
  Cancelled,         // the front end cancelled; what was under way was abandoned
};

// Told, on the thread running the request, before each exchange of a request: 0 for the
// first, 1 for the one answering a new nonce at once. The wizard shows a Connecting dialog per
// exchange.
class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  virtual void ExchangeStarting(int exchange) = 0;
};

// One request to the device: up to settings.connectAttempts connections, then the exchange.
// A challenge is stored into device.digest; one that brings a new nonce while a password is
// known is answered once at once; any other challenge ends the request (PasswordRequired /
// PasswordRefused: the front end asks for credentials and calls again). An answer is read with
// ReadLabels into device.info. `bytes` receives the response's size when the device answered.
RequestOutcome RunDeviceRequest(DeviceState& device, const StepSettings& settings,
                                platform::Clock& clock, const char* requestUri,
                                int32_t* bytes = nullptr, const CancelToken* cancel = nullptr,
                                RequestObserver* observer = nullptr);

// The same, with the first exchange on `connected`, a connection already made (by a
// Connector); a later connection of the same request (the retry with a new nonce) is made as
// above.
RequestOutcome RunDeviceRequest(DeviceState& device, const StepSettings& settings,
                                platform::Clock& clock, const char* requestUri,
                                platform::Socket connected, int32_t* bytes = nullptr,
                                const CancelToken* cancel = nullptr);

// The status query: RunDeviceRequest for the status page, its answer read as
// settings.pageReading says. Faithful: as RunDeviceRequest reads it. Strict: an answer counts
// only when it is an HTTP 200 whose body carries "Product Name:" (NotADevice otherwise, with
// what was seen in `device.notADevice`), and the page's values go to `device.page`.
// With `connected`, the first exchange goes on that connection.
RequestOutcome RunStatusQuery(DeviceState& device, const StepSettings& settings,
                              platform::Clock& clock, platform::Socket connected = {},
                              const CancelToken* cancel = nullptr, int32_t* bytes = nullptr,
                              RequestObserver* observer = nullptr);

// The same request in pieces, for a caller that drives the exchange itself (an event loop
// with http::Exchange); RunDeviceRequest and RunStatusQuery are made of them.
enum class RequestKind {
  StatusPage,  // RunStatusQuery: read as settings.pageReading says
  Other,       // RunDeviceRequest
};

// The bytes of one exchange's request: with the Digest header when a password is known (the
// nonce count moves on).
std::string ExchangeRequest(DeviceState& device, const StepSettings& settings,
                            const char* requestUri);

// What one exchange's answer means for its request. A challenge is stored into device.digest;
// any other answer is read once, as RunDeviceRequest / RunStatusQuery read it. `againAtOnce`:
// the device issued a new nonce while a password is known, and this was the request's first
// exchange (`retried` false): make one more exchange at once, on a new connection. Otherwise
// `outcome` ends the request. An empty response is NoAnswer.
struct ExchangeVerdict {
  RequestOutcome outcome;
  bool againAtOnce;
};
ExchangeVerdict TakeAnswer(DeviceState& device, const StepSettings& settings, RequestKind kind,
                           const http::Response& response, bool retried, int32_t* bytes = nullptr);

// The upgrade request's URI: "/admin/upgrade?tftp://a.b.c.d:port/file" (the file name begins
// with "/"). Returns its length.
inline constexpr std::size_t kUpgradeUriSize = 128;
int BuildUpgradeUri(char (&uri)[kUpgradeUriSize], Ipv4Address localAddress, uint16_t port,
                    const char* fileName);

// A new one-time file name "/vrx<hex>.bi<phase digit>" from the device's generator: the low 16
// bits of its next value in lower-case hex; the digit is 0 for a transition image, 1 for the
// firmware.
void MakeExpectedFileName(DeviceState& device, int phaseDigit);
// The same, drawn again until it is none of `taken`, which then holds it: the names of one
// run differ from each other.
void MakeDistinctFileName(DeviceState& device, int phaseDigit,
                          std::unordered_set<std::string>& taken);

// The PC address the system sends from to reach `device` (0 when there is no route).
Ipv4Address RouteSourceAddress(Ipv4Address device);

}  // namespace vrx::upgrade
