#include "upgrade/device_steps.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "core/bounded_copy.h"
#include "core/ipv4.h"
#include "platform/net.h"

namespace vrx::upgrade {
namespace {

// A blocking TCP socket connected from the first free port of the search, or an invalid one
// when the connection failed. `failure` tells this PC's problems from a silent device.
platform::Socket ConnectFromPortSearch(const DeviceState& device, const StepSettings& settings,
                                       const std::atomic<bool>* cancel, RequestOutcome& failure) {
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
  if (!socket.Connect(address, settings.limits.connectTimeoutMs, cancel))
    return platform::Socket();
  return socket;
}

// One exchange: on `socket` when it is connected, otherwise up to settings.connectAttempts
// connections, each with a fresh socket, then the request on the first. 0 with `failure` set
// when this PC or a cancel stopped it. With `statusQuery` the answer is also read as the
// command line reads a status page.
int32_t OneExchange(DeviceState& device, const StepSettings& settings, platform::Clock& clock,
                    const char* requestUri, bool statusQuery, platform::Socket socket,
                    const std::atomic<bool>* cancel, RequestOutcome& failure) {
  failure = RequestOutcome::NoAnswer;
  for (int attempt = 0; attempt < settings.connectAttempts && !socket.Valid(); ++attempt) {
    if (cancel != nullptr && cancel->load()) {
      failure = RequestOutcome::Cancelled;
      return 0;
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
      return 0;
  }
  device.receiveEnd = http::ReceiveEnd::Closed;
  device.received = 0;
  if (!socket.Valid())
    return 0;
  // Freed when the exchange ends: an idle device holds no buffer.
  std::vector<char> storage;
  http::ResponseBuffer response(storage, settings.responseCapacity);
  http::ReceiveEnd end = http::ReceiveEnd::Closed;
  const int32_t result =
      http::ExchangeOnSocket(socket, device.address, requestUri, device.digest, device.random,
                             clock, settings.limits, response, device.info, &end, cancel);
  device.receiveEnd = end;
  device.received = result;
  if (statusQuery && result > 0) {
    const std::string_view bytes(storage.data(), static_cast<std::size_t>(result));
    device.notADevice = http::StatusPageProblem(bytes, end, settings.limits);
    device.page = http::ScrapeStatusPage(bytes);
  }
  return result;
}

RequestOutcome Request(DeviceState& device, const StepSettings& settings, platform::Clock& clock,
                       const char* requestUri, bool statusQuery, platform::Socket connected,
                       int32_t* bytes, const CancelToken* cancel, RequestObserver* observer) {
  const std::atomic<bool>* flag = cancel != nullptr ? cancel->Flag() : nullptr;
  bool retried = false;
  for (;;) {
    if (observer != nullptr)
      observer->ExchangeStarting(retried ? 1 : 0);
    RequestOutcome failure = RequestOutcome::NoAnswer;
    // The given connection serves the first exchange; a retry connects anew.
    int32_t result = OneExchange(device, settings, clock, requestUri, statusQuery,
                                 std::move(connected), flag, failure);
    if (failure != RequestOutcome::NoAnswer)
      return failure;
    if (flag != nullptr && flag->load())
      return RequestOutcome::Cancelled;
    if (result > 0) {
      if (bytes != nullptr)
        *bytes = result;
      if (statusQuery && !device.notADevice.empty())
        return RequestOutcome::NotADevice;
      return RequestOutcome::Answered;
    }
    if (result == 0)
      return RequestOutcome::NoAnswer;
    // A challenge. A nonce count of 0 means the device has just issued a new nonce.
    const DigestAuthState& auth = device.digest;
    if (auth.password[0] == '\0')
      return RequestOutcome::PasswordRequired;
    if (auth.nonceCount == 0 && !retried) {
      retried = true;
      continue;
    }
    return RequestOutcome::PasswordRefused;
  }
}

}  // namespace

RequestOutcome RunDeviceRequest(DeviceState& device, const StepSettings& settings,
                                platform::Clock& clock, const char* requestUri, int32_t* bytes,
                                const CancelToken* cancel, RequestObserver* observer) {
  return Request(device, settings, clock, requestUri, false, platform::Socket(), bytes, cancel,
                 observer);
}

RequestOutcome RunDeviceRequest(DeviceState& device, const StepSettings& settings,
                                platform::Clock& clock, const char* requestUri,
                                platform::Socket connected, int32_t* bytes,
                                const CancelToken* cancel) {
  return Request(device, settings, clock, requestUri, false, std::move(connected), bytes, cancel,
                 nullptr);
}

RequestOutcome RunStatusQuery(DeviceState& device, const StepSettings& settings,
                              platform::Clock& clock, platform::Socket connected,
                              const CancelToken* cancel) {
  device.page = {};
  device.notADevice.clear();
  return Request(device, settings, clock, kStatusPageUri, true, std::move(connected), nullptr,
                 cancel, nullptr);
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
  std::snprintf(text, sizeof text, "/vrx%x.bi%d",
                static_cast<unsigned>(device.random.Next() & 0xFFFF), phaseDigit);
  CopyBounded(device.expectedFileName, text);
}

void MakeDistinctFileName(DeviceState& device, int phaseDigit,
                          std::unordered_set<std::string>& taken) {
  // 65,536 names per phase; a run has at most 1,024 devices.
  do {
    MakeExpectedFileName(device, phaseDigit);
  } while (!taken.insert(device.expectedFileName).second);
}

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
  platform::UnpackSockaddr(socket.LocalAddress(), local, port);
  return local;
}

}  // namespace vrx::upgrade
