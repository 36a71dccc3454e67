#include "upgrade/device_steps.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "auth/digest.h"
#include "core/bounded_copy.h"
#include "http/response_text.h"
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
  std::string request = http::BuildGetRequest(requestUri, device.address, device.digest,
                                              http::RequestRoom(settings.responseCapacity));
  // The answer is freed when the request ends: an idle device holds no buffer.
  http::Response response = http::ExchangeBlocking(socket, std::move(request), settings.limits,
                                                   settings.responseCapacity, clock, cancel);
  device.receiveEnd = response.End();
  device.received = response.Size();
  return response;
}

// What a request asks for: the status page is read as the front end's policy says.
enum class Asking { StatusPage, Other };

// Reads an answer that is not a challenge, once. A status query is read as the front end's
// policy says; the wizard's reading, which takes the labels of any answer into `device.info`,
// also serves every other answer.
void ReadAnswer(DeviceState& device, const StepSettings& settings, Asking asking,
                const http::Response& response) {
  if (asking == Asking::StatusPage && settings.pageReading == http::PageReading::Strict) {
    device.notADevice = http::StatusPageProblem(response, settings.limits);
    device.page = http::ScrapeStatusPage(response);
    return;
  }
  http::ReadLabels(response, device.info);
}

RequestOutcome Request(DeviceState& device, const StepSettings& settings, platform::Clock& clock,
                       const char* requestUri, Asking asking, platform::Socket connected,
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
    const bool challenged = response.Class() == http::HttpClass::Challenge;
    if (!response.Empty()) {
      // Whatever the challenge holds is kept (a realm even without a nonce); only a usable
      // one asks for credentials.
      if (response.Challenge())
        auth::StoreDigestChallenge(*response.Challenge(), device.digest, device.random);
      if (challenged)
        device.received = -1;
      else
        ReadAnswer(device, settings, asking, response);
    }
    if (flag != nullptr && flag->load())
      return RequestOutcome::Cancelled;
    if (response.Empty())
      return RequestOutcome::NoAnswer;
    if (!challenged) {
      if (bytes != nullptr)
        *bytes = response.Size();
      if (asking == Asking::StatusPage && settings.pageReading == http::PageReading::Strict &&
          !device.notADevice.empty())
        return RequestOutcome::NotADevice;
      return RequestOutcome::Answered;
    }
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
  return Request(device, settings, clock, requestUri, Asking::Other, platform::Socket(), bytes,
                 cancel, observer);
}

RequestOutcome RunDeviceRequest(DeviceState& device, const StepSettings& settings,
                                platform::Clock& clock, const char* requestUri,
                                platform::Socket connected, int32_t* bytes,
                                const CancelToken* cancel) {
  return Request(device, settings, clock, requestUri, Asking::Other, std::move(connected), bytes,
                 cancel, nullptr);
}

RequestOutcome RunStatusQuery(DeviceState& device, const StepSettings& settings,
                              platform::Clock& clock, platform::Socket connected,
                              const CancelToken* cancel, int32_t* bytes,
                              RequestObserver* observer) {
  device.page = {};
  device.notADevice.clear();
  return Request(device, settings, clock, kStatusPageUri, Asking::StatusPage, std::move(connected),
                 bytes, cancel, observer);
}

int BuildUpgradeUri(char (&uri)[kUpgradeUriSize], Ipv4Address localAddress, uint16_t port,
                    const char* fileName) {
  int length = std::snprintf(uri, sizeof uri, "/admin/upgrade?tftp://%u.%u.%u.%u:%u%s",
                             (localAddress >> 24) & 0xFFu, (localAddress >> 16) & 0xFFu,
                             (localAddress >> 8) & 0xFFu, localAddress & 0xFFu,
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

std::string FormatAddress(Ipv4Address address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xFFu, (address >> 16) & 0xFFu,
                (address >> 8) & 0xFFu, address & 0xFFu);
  return text;
}

bool ParseDottedQuad(const char* text, std::size_t length, Ipv4Address& address) {
  Ipv4Address value = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= length || text[i] != '.')
        return false;
      ++i;
    }
    std::size_t start = i;
    unsigned number = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      number = number * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    std::size_t digits = i - start;
    if (digits == 0 || number > 255 || (digits > 1 && text[start] == '0'))
      return false;
    value = (value << 8) | number;
  }
  if (i != length)
    return false;
  address = value;
  return true;
}

}  // namespace vrx::upgrade
