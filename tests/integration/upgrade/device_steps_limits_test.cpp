// The limits of the engine's device request, with its own settings (no front end): which limit
// ends the receive of an answer that pauses, stops or never ends, what is kept of what arrived,
// and the idle limit lifted once the status line is in when the settings ask for it. The device
// is a peer on loopback that plays its answer from a script, pauses included.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/bounded_copy.h"
#include "platform/clock.h"
#include "support/named_case.h"
#include "upgrade/device_steps.h"

namespace vrx::upgrade {
namespace {

using test::PrintTo;

constexpr Ipv4Address kLoopback = 0x7F000001;

// One piece of the answer, and how long the peer then waits before the next.
struct Piece {
  std::string bytes;
  int pauseAfterMs = 0;
};

enum class After {
  Close,  // close once the script has been sent
  Hold,   // keep the connection open, sending nothing, until the client closes it
  Drip,   // send a byte every 2 ms until the client closes it
};

// A device that accepts one connection, reads the request up to its empty line, sends its
// pieces and then does as `after` says. Ends when the client closes or the peer is destroyed.
class ScriptedPeer {
 public:
  ScriptedPeer(std::vector<Piece> pieces, After after) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kLoopback);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener_, 1) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
    if (::pipe(wake_) != 0)
      wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this, pieces = std::move(pieces), after] { Serve(pieces, after); });
  }
  ~ScriptedPeer() {
    const char stop = 's';
    if (::write(wake_[1], &stop, 1) != 1)
      ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  uint16_t Port() const { return port_; }

 private:
  // Waits up to `ms` (-1: for ever) for the connection or the wake-up; false once the peer is
  // to stop or the client has closed.
  bool Wait(int connection, int ms) {
    pollfd fds[2] = {{connection, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, ms) < 0 || fds[1].revents != 0)
      return false;
    if (fds[0].revents != 0) {
      char byte;
      return ::recv(connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
    return true;
  }

  void Serve(const std::vector<Piece>& pieces, After after) {
    pollfd accepting[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(accepting, 2, -1) <= 0 || accepting[1].revents != 0)
      return;
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0)
      return;
    std::string request;
    char chunk[512];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
      if (n <= 0)
        break;
      request.append(chunk, static_cast<std::size_t>(n));
    }
    bool open = true;
    for (const Piece& piece : pieces) {
      if (!open)
        break;
      ::send(connection, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL);
      if (piece.pauseAfterMs > 0)
        open = Wait(connection, piece.pauseAfterMs);
    }
    if (after == After::Hold) {
      while (open)
        open = Wait(connection, -1);
    } else if (after == After::Drip) {
      while (open && ::send(connection, "x", 1, MSG_NOSIGNAL) == 1)
        open = Wait(connection, 2);
    }
    ::close(connection);
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

const std::string kStatusLine = "HTTP/1.1 200 OK\r\n";
const std::string kRest = "\r\n<tr><td>Software Version:</td><td>3.1.5</td></tr>";
const std::string kPage = kStatusLine + kRest;

constexpr int32_t kEverything = -1;  // received: every byte the peer sent
constexpr int32_t kSome = -2;        // received: more than 0

struct LimitCase {
  std::string name;
  std::vector<Piece> pieces;
  After after;
  int idleLimitMs;
  int exchangeLimitMs;
  bool noIdleLimitAfterStatusLine;
  RequestOutcome outcome;
  http::ReceiveEnd end;
  int32_t received;     // kEverything, kSome or a count
  std::string version;  // scraped from what arrived
};

int32_t Sent(const LimitCase& c) {
  std::size_t bytes = 0;
  for (const Piece& piece : c.pieces)
    bytes += piece.bytes.size();
  return static_cast<int32_t>(bytes);
}

const char* Name(http::ReceiveEnd end) {
  switch (end) {
    case http::ReceiveEnd::Closed:
      return "Closed";
    case http::ReceiveEnd::Idle:
      return "Idle";
    case http::ReceiveEnd::TimeLimit:
      return "TimeLimit";
    case http::ReceiveEnd::Full:
      return "Full";
  }
  return "?";
}

class RequestLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(RequestLimits, EndTheReceiveByTheRightLimitAndKeepWhatArrived) {
  const LimitCase& c = GetParam();
  auto peer = std::make_unique<ScriptedPeer>(c.pieces, c.after);
  ASSERT_NE(peer->Port(), 0);
  auto device = std::make_shared<DeviceState>();
  device->address = kLoopback;
  device->localAddress = kLoopback;
  StepSettings settings;
  settings.devicePort = peer->Port();
  settings.connectAttempts = 1;
  settings.limits.receiveIdleLimitMs = c.idleLimitMs;
  settings.limits.exchangeLimitMs = c.exchangeLimitMs;
  settings.limits.noIdleLimitAfterStatusLine = c.noIdleLimitAfterStatusLine;
  // On a thread of its own, so that a limit that does not act fails the test instead of
  // hanging it: the peer then closes the connection, which ends the request.
  auto outcome = std::async(std::launch::async, [device, settings] {
    return RunDeviceRequest(*device, settings, platform::SystemClock(), kStatusPageUri);
  });
  if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    peer.reset();
    FAIL() << "the request did not end within 20 s";
  }
  EXPECT_EQ(outcome.get(), c.outcome);
  EXPECT_STREQ(Name(device->receiveEnd), Name(c.end));
  if (c.received == kSome)
    EXPECT_GT(device->received, 0);
  else
    EXPECT_EQ(device->received, c.received == kEverything ? Sent(c) : c.received);
  EXPECT_EQ(FieldText(device->info.softwareVersion), c.version);
}

using End = http::ReceiveEnd;
using Outcome = RequestOutcome;

INSTANTIATE_TEST_SUITE_P(
    Answers, RequestLimits,
    testing::Values(
        LimitCase{"AnswersAndCloses",
                  {{kPage}},
                  After::Close,
                  200,
                  60000,
                  false,
                  Outcome::Answered,
                  End::Closed,
                  kEverything,
                  "3.1.5"},
        LimitCase{"SilentAfterThePage",
                  {{kPage}},
                  After::Hold,
                  200,
                  60000,
                  false,
                  Outcome::Answered,
                  End::Idle,
                  kEverything,
                  "3.1.5"},
        LimitCase{"SilentFromTheStart",
                  {},
                  After::Hold,
                  200,
                  60000,
                  false,
                  Outcome::NoAnswer,
                  End::Idle,
                  0,
                  ""},
        LimitCase{"ClosesWithoutAnswering",
                  {},
                  After::Close,
                  200,
                  60000,
                  false,
                  Outcome::NoAnswer,
                  End::Closed,
                  0,
                  ""},
        // A pause longer than the idle limit ends the receive with what came before it...
        LimitCase{"PauseAfterTheStatusLine",
                  {{kStatusLine, 600}, {kRest}},
                  After::Close,
                  150,
                  60000,
                  false,
                  Outcome::Answered,
                  End::Idle,
                  static_cast<int32_t>(kStatusLine.size()),
                  ""},
        // ...unless the settings lift the idle limit once the status line is in...
        LimitCase{"PauseAfterTheStatusLineWaitedOut",
                  {{kStatusLine, 600}, {kRest}},
                  After::Close,
                  150,
                  60000,
                  true,
                  Outcome::Answered,
                  End::Closed,
                  kEverything,
                  "3.1.5"},
        // ...and only then: half a status line is not one.
        LimitCase{"PauseInsideTheStatusLine",
                  {{"HTTP/1.1 2", 600}, {"00 OK\r\n" + kRest}},
                  After::Close,
                  150,
                  60000,
                  true,
                  Outcome::Answered,
                  End::Idle,
                  10,
                  ""},
        // With less time left than the idle limit, the exchange's limit ends the wait.
        LimitCase{"TimeLimitBeforeTheIdleLimit",
                  {{kPage}},
                  After::Hold,
                  10000,
                  300,
                  false,
                  Outcome::Answered,
                  End::TimeLimit,
                  kEverything,
                  "3.1.5"},
        // A device that never stops sending is cut off at the exchange's limit, although no
        // pause ever reaches the idle limit.
        LimitCase{"NeverStopsSending",
                  {{kPage}},
                  After::Drip,
                  200,
                  400,
                  false,
                  Outcome::Answered,
                  End::TimeLimit,
                  kSome,
                  "3.1.5"}),
    test::RowName());

}  // namespace
}  // namespace vrx::upgrade
