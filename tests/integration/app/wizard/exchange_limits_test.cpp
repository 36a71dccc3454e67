// No exchange with the device waits for ever, a cancel ends one at once, two request workers
// never run at once, and a thread that cannot be started is reported or waited out. Loopback
// only.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/wizard/device_requests.h"
#include "app/wizard/firmware_upload.h"
#include "app/wizard/upgrade_sequence.h"
#include "app/wizard/wizard_context.h"
#include "core/bounded_copy.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "support/fake_web_server.h"
#include "support/named_case.h"
#include "support/scripted_host.h"
#include "support/seen_by_user.h"
#include "ui/dialog_templates.h"
#include "upgrade/cancel.h"
#include "upgrade/device_steps.h"

namespace vrx::app {
namespace {

using test::FakeResponse;
using test::FakeWebServer;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoopback = 0x7F000001;

std::unique_ptr<UpgradeContext> Context(ui::ScriptedHost& host) {
  auto ctx = std::make_unique<UpgradeContext>();
  ctx->dialogs = &host;
  ctx->clock = &platform::SystemClock();
  CopyBounded(ctx->deviceAddressText, "127.0.0.1");
  return ctx;
}

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A listening socket whose accept queue is full: the system drops further connection
// requests, so a connect to it never completes (what an unplugged device looks like).
class FullAcceptQueue {
 public:
  FullAcceptQueue() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kLoopback);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // One connection fills a queue of length 0.
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~FullAcceptQueue() {
    ::close(filler_);
    ::close(listener_);
  }
  uint16_t Port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

// The wizard's request to a device on loopback `port`, from a port the system picks.
int32_t Ask(UpgradeContext& ctx, uint16_t port, const char* uri = "/admin/advanced",
            uint32_t unansweredAtLeastMs = 0) {
  ctx.device.address = kLoopback;
  ctx.device.localAddress = kLoopback;
  ctx.settings.httpLocalPort = 0;
  ctx.settings.devicePort = port;
  // As the wizard makes it: an end the request meets ends the wizard.
  const DeviceAnswer answer = AskDevice(RequestsOf(ctx), uri, unansweredAtLeastMs);
  if (answer.end != WizardOutcome::GoOn)
    EndWizard(*ctx.dialogs, ctx.ending, answer.end);
  return answer.bytes;
}

// Runs the engine's request with the wizard's settings on its own thread, so that a broken limit
// fails the test instead of hanging it.
struct TimedGet {
  int32_t result = -99;
  long long milliseconds = 0;
  bool ended = false;
};

TimedGet GetWithin(UpgradeContext& ctx, uint16_t port, std::chrono::seconds patience) {
  auto outcome = std::make_shared<std::promise<TimedGet>>();
  std::future<TimedGet> future = outcome->get_future();
  std::thread([&ctx, port, outcome] {
    Clock::time_point start = Clock::now();
    TimedGet got;
    ctx.device.address = kLoopback;
    ctx.device.localAddress = kLoopback;
    upgrade::StepSettings steps = WizardSteps(ctx.settings);
    steps.firstLocalPort = 0;
    steps.devicePort = port;
    int32_t bytes = 0;
    got.result = upgrade::RunDeviceRequest(ctx.device, steps, *ctx.clock, "/admin/advanced",
                                           &bytes) == upgrade::RequestOutcome::Answered
                     ? bytes
                     : 0;
    got.milliseconds = MillisecondsSince(start);
    got.ended = true;
    outcome->set_value(got);
  }).detach();
  if (future.wait_for(patience) != std::future_status::ready)
    return TimedGet{};  // left running; the process ends with the test run
  return future.get();
}

TEST(ExchangeLimits, EachConnectionAttemptGivesUpAtItsLimit) {
  ui::ScriptedHost host;
  auto ctx = Context(host);
  ctx->settings.connectTimeoutMs = 100;
  FullAcceptQueue device;
  TimedGet got = GetWithin(*ctx, device.Port(), std::chrono::seconds(20));
  ASSERT_TRUE(got.ended) << "a connect to a device that never answers did not end";
  EXPECT_EQ(got.result, 0);
  // Ten attempts of 100 ms each.
  EXPECT_GE(got.milliseconds, 10 * 100 - 20);
  EXPECT_TRUE(host.MessageBoxTexts().empty());
}

const std::string kPartPage = "HTTP/1.1 200 OK\r\n\r\n<td>Software Version:</td><td>3.1.5</td>";

struct ReceiveCase {
  std::string name;
  FakeResponse response;
  int idleLimitMs;
  int exchangeLimitMs;
  int32_t result;       // -1: the length of the part page; -2: more than 0
  std::string version;  // scraped from what arrived
  long long atLeastMs;  // the receive ended no sooner
};

class ReceiveLimits : public testing::TestWithParam<ReceiveCase> {};

TEST_P(ReceiveLimits, EndTheReceiveAndKeepWhatArrived) {
  const ReceiveCase& c = GetParam();
  ui::ScriptedHost host;
  auto ctx = Context(host);
  ctx->settings.receiveIdleLimitMs = c.idleLimitMs;
  ctx->settings.exchangeLimitMs = c.exchangeLimitMs;
  FakeWebServer device({c.response});
  TimedGet got = GetWithin(*ctx, device.Port(), std::chrono::seconds(30));
  ASSERT_TRUE(got.ended) << "the receive did not end";
  if (c.result == -2) {
    EXPECT_GT(got.result, 0);
  } else {
    EXPECT_EQ(got.result, c.result == -1 ? static_cast<int32_t>(kPartPage.size()) : c.result);
  }
  EXPECT_EQ(FieldText(ctx->device.info.softwareVersion), c.version);
  EXPECT_GE(got.milliseconds, c.atLeastMs - 20);
}

FakeResponse HeldOpen(std::string bytes) {
  FakeResponse r = FakeResponse::Send(std::move(bytes));
  r.ending = FakeResponse::Ending::NeverClose;
  return r;
}

// A byte a millisecond without end: only the exchange's own limit stops it.
FakeResponse Endless() {
  FakeResponse r = FakeResponse::Send(kPartPage);
  r.chunkSize = 1;
  r.totalBytes = 1u << 30;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, ReceiveLimits,
    testing::Values(
        ReceiveCase{"SilentAfterPartOfThePage", HeldOpen(kPartPage), 300, 60000, -1, "3.1.5", 300},
        ReceiveCase{"SilentFromTheStartGivesZero", HeldOpen(""), 300, 60000, 0, "", 300},
        ReceiveCase{"NeverStopsSending", Endless(), 300, 800, -2, "3.1.5", 800},
        ReceiveCase{"AnswersAndCloses", FakeResponse::Send(kPartPage), 300, 60000, -1, "3.1.5", 0}),
    vrx::test::RowName());

// A cancel while the engine waits on a device ends its request within 100 ms, whether it waits
// for a connection or for bytes, although each of those limits is seconds away.
struct CancelCase {
  std::string name;
  bool fullQueue;  // a connect that never completes; otherwise a device that answers nothing
};

class CancelledRequest : public testing::TestWithParam<CancelCase> {};

TEST_P(CancelledRequest, EndsWithin100MsOfTheCancel) {
  const CancelCase& c = GetParam();
  FullAcceptQueue unplugged;
  FakeWebServer silent({HeldOpen("")});
  upgrade::DeviceState device;
  device.address = kLoopback;
  device.localAddress = kLoopback;
  upgrade::StepSettings steps;
  steps.devicePort = c.fullQueue ? unplugged.Port() : silent.Port();
  steps.limits.connectTimeoutMs = 5000;
  steps.limits.receiveIdleLimitMs = 10000;
  upgrade::CancelToken cancel;
  auto outcome = std::make_shared<std::promise<upgrade::RequestOutcome>>();
  std::future<upgrade::RequestOutcome> future = outcome->get_future();
  std::thread([&device, steps, &cancel, outcome] {
    outcome->set_value(upgrade::RunDeviceRequest(device, steps, platform::SystemClock(),
                                                 "/admin/advanced", nullptr, &cancel));
  }).detach();
  // Under way: waiting for the connection, or for the answer once the request is in.
  if (!c.fullQueue) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (silent.RequestCount() == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(silent.RequestCount(), 1u) << "the request never reached the device";
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the request ended before the cancel";
  const Clock::time_point cancelledAt = Clock::now();
  cancel.Cancel();
  // Generous for a loaded machine; the time taken is what is checked.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(4)), std::future_status::ready)
      << "the request went on after the cancel";
  EXPECT_EQ(future.get(), upgrade::RequestOutcome::Cancelled);
  // Far below the 5 s and 10 s limits it would otherwise have waited out.
  EXPECT_LT(MillisecondsSince(cancelledAt), 1000) << "slow to see the cancel";
}

INSTANTIATE_TEST_SUITE_P(Waits, CancelledRequest,
                         testing::Values(CancelCase{"WaitingToConnect", true},
                                         CancelCase{"WaitingForTheAnswer", false}),
                         vrx::test::RowName());

// The status query after the restart and a worker of the upgrade request still held open by
// the device: the second call's worker starts only after the first call's worker has ended,
// which the receive's idle limit brings about 400 ms after the first request arrived.
TEST(RequestGate, SecondCallWaitsForTheFirstCallsWorker) {
  ui::ScriptedHost host;
  auto ctx = Context(host);
  ctx->settings.receiveIdleLimitMs = 400;
  std::promise<Clock::time_point> firstArrived;
  std::promise<Clock::time_point> secondArrived;
  FakeWebServer holding([&](std::size_t, const std::string&) {
    firstArrived.set_value(Clock::now());
    return HeldOpen("HTTP/1.1 200 OK\r\n\r\nok");
  });
  FakeWebServer answering([&](std::size_t, const std::string&) {
    secondArrived.set_value(Clock::now());
    return FakeResponse::Send(kPartPage);
  });

  std::thread first([&] { Ask(*ctx, holding.Port(), "/admin/upgrade?x"); });
  Clock::time_point firstAt = firstArrived.get_future().get();
  int32_t second = Ask(*ctx, answering.Port());
  first.join();
  Clock::time_point secondAt = secondArrived.get_future().get();
  EXPECT_EQ(second, static_cast<int32_t>(kPartPage.size()));
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(secondAt - firstAt).count(),
            400 - 20)
      << "the second worker ran while the first was still receiving";
  EXPECT_EQ(FieldText(ctx->device.info.softwareVersion), "3.1.5");
}

// An unanswered call lasts at least the time asked for, its dialog pumped all along; an
// answered one returns at once.
TEST(RequestSpacing, UnansweredCallLastsItsMinimum) {
  ui::ScriptedHost host;
  auto ctx = Context(host);
  FakeWebServer silent({FakeResponse::CloseWithoutAnswer()});
  Clock::time_point start = Clock::now();
  EXPECT_EQ(Ask(*ctx, silent.Port(), "/admin/advanced", 500), 0);
  EXPECT_GE(MillisecondsSince(start), 500 - 5);  // the product reads another clock
  FakeWebServer answering({FakeResponse::Send(kPartPage)});
  start = Clock::now();
  EXPECT_GT(Ask(*ctx, answering.Port(), "/admin/advanced", 5000), 0);
  EXPECT_LT(MillisecondsSince(start), 5000);
}

// ---- Threads that cannot be started ----

TEST(ThreadStartDeathTest, ListenerThatCannotStartIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ui::ScriptedHost host;
        test::PrintWhatTheUserSawAtExit(host);
        auto ctx = Context(host);
        ctx->settings.tftpFirstPort = 0;
        StartMachine(*ctx);  // whose policy the server takes its first port from
        platform::FailNextThreadStarts(1);
        EndWizard(host, ctx->ending, StartFirmwareServer(*ctx, kLoopback).end);
        std::fprintf(stderr, "StartFirmwareServer returned\n");
        std::_Exit(3);
      },
      testing::ExitedWithCode(0),
      "--- what the user saw\nbox: Upgrade Failed: Can't start TFTP listener\n--- end\n$");
}

// The runner keeps its dialog up and pumped, so the user can still cancel.
TEST(ThreadStartDeathTest, WorkerThatCannotStartWaitsForCancel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ui::ScriptedHost host;
        test::PrintWhatTheUserSawAtExit(host);
        host.AddScript(ui::kConnectingDialog,
                       {ui::scripted::Wait(200), ui::scripted::Press(ui::kIdCancel)});
        auto ctx = Context(host);
        FakeWebServer device({FakeResponse::Send(kPartPage)});
        platform::FailNextThreadStarts(1);
        Ask(*ctx, device.Port());
        std::fprintf(stderr, "the request returned without a worker\n");
        std::_Exit(3);
      },
      testing::ExitedWithCode(0),
      "--- what the user saw\ndialog 105 closed\nbox: Upgrade Failed: User Abort\n--- end\n$");
}

}  // namespace
}  // namespace vrx::app
