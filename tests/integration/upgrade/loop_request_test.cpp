// A request driven on the event loop against a fake device web server: for every answer the
// device may give, the same outcome, the same state and the same bytes on the wire as the
// blocking request of the wizard's thread.

#include "upgrade/loop_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/bounded_copy.h"
#include "platform/clock.h"
#include "support/fake_web_server.h"
#include "upgrade/connector.h"
#include "upgrade/device_steps.h"
#include "upgrade/event_loop.h"

namespace vrx::upgrade {
namespace {

using test::FakeResponse;
using test::FakeWebServer;

constexpr Ipv4Address kLoopback = 0x7F000001;

const std::string kChallenge =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"vrx\", nonce=\"n0nce\", "
    "qop=\"auth\", opaque=\"op\"\r\n\r\n";
const std::string kPage =
    "HTTP/1.1 200 OK\r\n\r\n<tr><td>Product Name:</td><td>VRX-0712</td></tr>"
    "<tr><td>Software Version:</td><td>3.0.2</td></tr>";

struct RequestCase {
  std::string name;
  std::vector<FakeResponse> script;
  RequestKind kind;
  std::string password;
  RequestOutcome expected;
  std::size_t requests;  // that the server sees
};

// The answer held back: nothing comes and the connection stays open.
FakeResponse Silent() {
  FakeResponse silent = FakeResponse::Send("");
  silent.ending = FakeResponse::Ending::NeverClose;
  return silent;
}

// A long page, sent a few bytes at a time.
FakeResponse Slow() {
  FakeResponse slow = FakeResponse::Send(kPage + std::string(20000, ' '));
  slow.chunkSize = 4096;
  return slow;
}

class LoopRequests : public testing::TestWithParam<RequestCase> {
 protected:
  static DeviceState Device(const std::string& password) {
    DeviceState device;
    device.address = kLoopback;
    device.localAddress = kLoopback;
    device.random.Seed(77);
    CopyBounded(device.digest.username, "admin");
    CopyBounded(device.digest.password, password.c_str());
    return device;
  }
  static StepSettings Settings(uint16_t port) {
    StepSettings settings;
    settings.devicePort = port;
    settings.connectAttempts = 2;
    settings.limits.receiveIdleLimitMs = 300;
    settings.limits.exchangeLimitMs = 5000;
    return settings;
  }
};

TEST_P(LoopRequests, EndAsTheBlockingRequestDoesWithTheSameBytes) {
  const RequestCase& c = GetParam();
  const char* uri = c.kind == RequestKind::StatusPage ? kStatusPageUri : "/admin/upgrade?x";

  FakeWebServer blockingServer(c.script);
  DeviceState blocking = Device(c.password);
  const StepSettings blockingSettings = Settings(blockingServer.Port());
  const RequestOutcome blockingOutcome =
      c.kind == RequestKind::StatusPage
          ? RunStatusQuery(blocking, blockingSettings, platform::SystemClock())
          : RunDeviceRequest(blocking, blockingSettings, platform::SystemClock(), uri);

  FakeWebServer loopServer(c.script);
  DeviceState onLoop = Device(c.password);
  const StepSettings loopSettings = Settings(loopServer.Port());
  EventLoop loop(platform::SystemClock());
  std::unique_ptr<LoopRequest> request;
  bool done = false;
  RequestOutcome outcome = RequestOutcome::Cancelled;
  request = std::make_unique<LoopRequest>(loop, onLoop, loopSettings, c.kind, uri,
                                          [&](RequestOutcome got) {
                                            done = true;
                                            outcome = got;
                                          });
  ConnectorSettings connect;
  connect.keepNonBlocking = true;
  Connector connector(loop, connect, [&](ConnectEnded& ended) {
    ASSERT_EQ(ended.outcome, ConnectOutcome::Connected);
    request->Start(std::move(ended.socket));
  });
  connector.Add(0, kLoopback, kLoopback, loopServer.Port());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < deadline)
    loop.RunOnce(100);
  ASSERT_TRUE(done) << "no outcome within 20 s; requests seen: " << loopServer.RequestCount();

  EXPECT_EQ(outcome, c.expected);
  EXPECT_EQ(outcome, blockingOutcome);
  EXPECT_EQ(request->Exchanges(), static_cast<int>(c.requests));
  EXPECT_EQ(onLoop.receiveEnd, blocking.receiveEnd);
  EXPECT_EQ(onLoop.received, blocking.received);
  EXPECT_EQ(onLoop.notADevice, blocking.notADevice);
  EXPECT_EQ(onLoop.page.productName, blocking.page.productName);
  EXPECT_STREQ(onLoop.info.softwareVersion, blocking.info.softwareVersion);
  EXPECT_EQ(onLoop.digest.nonceCount, blocking.digest.nonceCount);
  ASSERT_EQ(loopServer.RequestCount(), c.requests);
  ASSERT_EQ(blockingServer.RequestCount(), c.requests);
  for (std::size_t i = 0; i < c.requests; ++i)
    EXPECT_EQ(loopServer.Requests()[i].bytes, blockingServer.Requests()[i].bytes) << i;
  EXPECT_EQ(loop.Watches(), 0u) << "the request left its socket watched";
  EXPECT_EQ(loop.Timers(), 0u) << "the request left a timer";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LoopRequests,
    testing::Values(
        RequestCase{"StatusPage",
                    {FakeResponse::Send(kPage)},
                    RequestKind::StatusPage,
                    "",
                    RequestOutcome::Answered,
                    1},
        RequestCase{
            "SentSlowly", {Slow()}, RequestKind::StatusPage, "", RequestOutcome::Answered, 1},
        RequestCase{"NewNonceAnsweredOnANewConnection",
                    {FakeResponse::Send(kChallenge), FakeResponse::Send(kPage)},
                    RequestKind::StatusPage,
                    "s3cret",
                    RequestOutcome::Answered,
                    2},
        RequestCase{"ChallengeAgainIsRefused",
                    {FakeResponse::Send(kChallenge)},
                    RequestKind::Other,
                    "s3cret",
                    RequestOutcome::PasswordRefused,
                    2},
        RequestCase{"ChallengeWithoutPassword",
                    {FakeResponse::Send(kChallenge)},
                    RequestKind::StatusPage,
                    "",
                    RequestOutcome::PasswordRequired,
                    1},
        RequestCase{"NotAStatusPage",
                    {FakeResponse::Send("HTTP/1.1 200 OK\r\n\r\n<html>router</html>")},
                    RequestKind::StatusPage,
                    "",
                    RequestOutcome::NotADevice,
                    1},
        RequestCase{"UpgradeRequestAnswered",
                    {FakeResponse::Send("HTTP/1.1 200 OK\r\n\r\nok")},
                    RequestKind::Other,
                    "",
                    RequestOutcome::Answered,
                    1},
        RequestCase{"ClosedWithoutAnswer",
                    {FakeResponse::CloseWithoutAnswer()},
                    RequestKind::StatusPage,
                    "",
                    RequestOutcome::NoAnswer,
                    1},
        RequestCase{"SilentUntilTheIdleLimit",
                    {Silent()},
                    RequestKind::StatusPage,
                    "",
                    RequestOutcome::NoAnswer,
                    1}),
    [](const auto& named) { return named.param.name; });

TEST(LoopRequest, EndedWhileWaitingForTheAnswerLeavesNothingOnTheLoopAndTellsNothing) {
  FakeWebServer server({Silent()});
  DeviceState device;
  device.address = kLoopback;
  device.localAddress = kLoopback;
  StepSettings settings;
  settings.devicePort = server.Port();
  EventLoop loop(platform::SystemClock());
  bool told = false;
  LoopRequest request(loop, device, settings, RequestKind::StatusPage, kStatusPageUri,
                      [&](RequestOutcome) { told = true; });
  platform::Socket socket = platform::Socket::Create(platform::Socket::Type::Stream);
  platform::SocketAddress address;
  platform::FillSockaddr(kLoopback, server.Port(), address);
  ASSERT_TRUE(socket.Connect(address));
  request.Start(std::move(socket));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.RequestCount() == 0 && std::chrono::steady_clock::now() < deadline)
    loop.RunOnce(50);
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(loop.Watches(), 1u);
  EXPECT_EQ(loop.Timers(), 1u);
  request.End();
  EXPECT_EQ(loop.Watches(), 0u);
  EXPECT_EQ(loop.Timers(), 0u);
  for (int i = 0; i < 3; ++i)
    loop.RunOnce(0);
  EXPECT_FALSE(told);
  EXPECT_TRUE(request.Finished());
}

}  // namespace
}  // namespace vrx::upgrade
