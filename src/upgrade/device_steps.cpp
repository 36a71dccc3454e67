#include "upgrade/device_steps.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "auth/digest.h"
#include "core/bounded_copy.h"
#include "core/ipv4.h"
#include "http/response_text.h"
#include "platform/net.h"

namespace vrx::upgrade {
namespace {

// A blocking TCP socket connected from the first free port of the search, or an invalid one
// when the connection failed. `failure` tells this PC's problems from a silent device.
platform::Socket ConnectFromPortSearch(const DeviceState& device, const StepSettings& settings,
                                       const std::atomic<bool>* cancel, RequestOutcome& failure) {
  // One socket serves the whole search, since a failed bind leaves it free to try another port.
  platform::Socket socket = platform::Socket::Create(platform::Socket::Type::Stream);
  if (!socket.Valid()) {
    failure = RequestOutcome::SocketFailed;
    return platform::Socket();
  }
  platform::SocketAddress address;
  for (int tried = 0;; ++tried) {
    if (tried == kLocalPortSearchLength) {
      failure = RequestOutcome::NoLocalPort;
      return platform::Socket();
    }
    // Any failure, whatever its cause, moves on to the next port (16-bit arithmetic).
    platform::FillSockaddr(device.localAddress,
                           static_cast<uint16_t>(settings.firstLocalPort + tried), address);
    if (socket.Bind(address))
      break;
  }
  platform::FillSockaddr(device.address, settings.devicePort, address);
  // Leaves failure untouched, so the caller sees NoAnswer and may use its next attempt; the errors
  // above end the exchange instead.
  if (!socket.Connect(address, settings.limits.connectTimeoutMs, cancel))
    return platform::Socket();
  return socket;
}

// One exchange: on `socket` when it is connected, otherwise up to settings.connectAttempts
// connections, each with a fresh socket, then the request on the first. Nothing received, with
// `failure` set, when this PC or a cancel stopped it.
http::Response OneExchange(DeviceState& device, const StepSettings& settings,
                           platform::Clock& clock, const char* requestUri, platform::Socket socket,
                           const std::atomic<bool>* cancel, RequestOutcome& failure) {
  failure = RequestOutcome::NoAnswer;
  for (int attempt = 0; attempt < settings.connectAttempts && !socket.Valid(); ++attempt) {
    if (cancel != nullptr && cancel->load()) {
      failure = RequestOutcome::Cancelled;
      return {};
    }
    if (settings.firstLocalPort != 0) {
      socket = ConnectFromPortSearch(device, settings, cancel, failure);
    } else {
      bool socketFailed = false;
      socket =
          http::ConnectFromEphemeralPort(device.localAddress, device.address, settings.devicePort,
                                         settings.limits.connectTimeoutMs, socketFailed, cancel);
      if (socketFailed)
        failure = RequestOutcome::SocketFailed;
    }
    if (failure != RequestOutcome::NoAnswer)
      return {};
  }
  device.receiveEnd = http::ReceiveEnd::Closed;
  device.received = 0;
  if (!socket.Valid())
    return {};
  // The answer is freed when the request ends: an idle device holds no buffer.
  return http::ExchangeBlocking(socket, ExchangeRequest(device, settings, requestUri),
                                settings.limits, settings.responseCapacity, clock, cancel);
}

RequestOutcome Request(DeviceState& device, const StepSettings& settings, platform::Clock& clock,
                       const char* requestUri, RequestKind kind, platform::Socket connected,
                       int32_t* bytes, const CancelToken* cancel, RequestObserver* observer) {
  const std::atomic<bool>* flag = cancel != nullptr ? cancel->Flag() : nullptr;
  bool retried = false;
  for (;;) {
    if (observer != nullptr)
      observer->ExchangeStarting(retried ? 1 : 0);
    RequestOutcome failure = RequestOutcome::NoAnswer;
    // The given connection serves the first exchange; a retry connects anew.
    const http::Response response =
        OneExchange(device, settings, clock, requestUri, std::move(connected), flag, failure);
    if (failure != RequestOutcome::NoAnswer)
      return failure;
    const ExchangeVerdict verdict = TakeAnswer(device, settings, kind, response, retried, bytes);
    if (flag != nullptr && flag->load())
      return RequestOutcome::Cancelled;
    if (!verdict.againAtOnce)
      return verdict.outcome;
    retried = true;
  }
}

}  // namespace

RequestOutcome RunDeviceRequest(DeviceState& device, const StepSettings& settings,
                                platform::Clock& clock, const char* requestUri, int32_t* bytes,
                                const CancelToken* cancel, RequestObserver* observer) {
  return Request(device, settings, clock, requestUri, RequestKind::Other, platform::Socket(), bytes,
                 cancel, observer);
}

RequestOutcome RunDeviceRequest(DeviceState& device, const StepSettings& settings,
                                platform::Clock& clock, const char* requestUri,
                                platform::Socket connected, int32_t* bytes,
                                const CancelToken* cancel) {
  return Request(device, settings, clock, requestUri, RequestKind::Other, std::move(connected),
                 bytes, cancel, nullptr);
}

RequestOutcome RunStatusQuery(DeviceState& device, const StepSettings& settings,
                              platform::Clock& clock, platform::Socket connected,
                              const CancelToken* cancel, int32_t* bytes,
                              RequestObserver* observer) {
  device.page = {};
  device.notADevice.clear();
  return Request(device, settings, clock, kStatusPageUri, RequestKind::StatusPage,
                 std::move(connected), bytes, cancel, observer);
}

std::string ExchangeRequest(DeviceState& device, const StepSettings& settings,
                            const char* requestUri) {
  return http::BuildGetRequest(requestUri, device.address, device.digest,
                               http::RequestRoom(settings.responseCapacity));
}

ExchangeVerdict TakeAnswer(DeviceState& device, const StepSettings& settings, RequestKind kind,
                           const http::Response& response, bool retried, int32_t* bytes) {
  device.receiveEnd = response.End();
  device.received = response.Size();
  if (response.Empty())
    return {RequestOutcome::NoAnswer, false};
  // Whatever a challenge holds is kept (a realm even without a nonce); only a usable one asks
  // for credentials.
  if (response.Challenge())
    auth::StoreDigestChallenge(*response.Challenge(), device.digest, device.random);
  if (response.Class() != http::HttpClass::Challenge) {
    if (bytes != nullptr)
      *bytes = response.Size();
    // Read once: a strict status query into device.page, every other answer into device.info.
    if (kind == RequestKind::StatusPage && settings.pageReading == http::PageReading::Strict) {
      device.notADevice = http::StatusPageProblem(response, settings.limits);
      device.page = http::ScrapeStatusPage(response);
      if (!device.notADevice.empty())
        return {RequestOutcome::NotADevice, false};
    } else {
      http::ReadLabels(response, device.info);
    }
    return {RequestOutcome::Answered, false};
  }
  device.received = -1;
  // A nonce count of 0 means the device has just issued a new nonce.
  const DigestAuthState& auth = device.digest;
  if (auth.password[0] == '\0')
    return {RequestOutcome::PasswordRequired, false};
  if (auth.nonceCount == 0 && !retried)
    return {RequestOutcome::PasswordRefused, true};
  return {RequestOutcome::PasswordRefused, false};
}

int BuildUpgradeUri(char (&uri)[kUpgradeUriSize], Ipv4Address localAddress, uint16_t port,
                    const char* fileName) {
  char address[kIpv4TextSize];
  FormatIpv4(localAddress, address);
  int length = std::snprintf(uri, sizeof uri, "/admin/upgrade?tftp://%s:%u%s", address,
                             static_cast<unsigned>(port), fileName);
  return length < static_cast<int>(sizeof uri) ? length : static_cast<int>(sizeof uri) - 1;
}

void MakeExpectedFileName(DeviceState& device, int phaseDigit) {
  char text[32];
  // The number is not padded: 0x2F with phase digit 1 gives "/vrx2f.bi1".
  std::snprintf(text, sizeof text, "/vrx%x.bi%d",
                static_cast<unsigned>(device.random.Next() & 0xFFFF), phaseDigit);
  CopyBounded(device.expectedFileName, text);
}

// Draws names until one is new to the set, and leaves it there. Names stay distinct only among
// devices that share the same set.
void MakeDistinctFileName(DeviceState& device, int phaseDigit,
                          std::unordered_set<std::string>& taken) {
  // 65,536 names per phase; a run has at most 1,024 devices.
  do {
    MakeExpectedFileName(device, phaseDigit);
  } while (!taken.insert(device.expectedFileName).second);
}

// Returns 0 when no socket can be made or the connect fails, for instance for want of a route.
Ipv4Address RouteSourceAddress(Ipv4Address device) {
  // Connecting a datagram socket sends nothing; it only picks the route and its source.
  platform::Socket socket = platform::Socket::Create(platform::Socket::Type::Datagram);
  if (!socket.Valid())
    return 0;
  platform::SocketAddress address;
  platform::FillSockaddr(device, 9, address);
  if (!socket.Connect(address, 0))
    return 0;
  Ipv4Address local = 0;
  uint16_t port = 0;
  // The system fills in the local address during the connect, so it can be read only afterwards.
  platform::UnpackSockaddr(socket.LocalAddress(), local, port);
  return local;
}

}  // namespace vrx::upgrade
