// The TFTP server of the command line's runs on loopback, with test clients at several loopback
// addresses standing in for devices: which read request starts which device's transfer, and
// what the server tells the run.

#include "upgrade/tftp_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ipv4.h"
#include "platform/clock.h"
#include "support/loopback_port.h"
#include "support/named_case.h"
#include "support/step_clock.h"
#include "support/tftp_rig.h"
#include "support/tftp_test_client.h"
#include "upgrade/device_steps.h"
#include "upgrade/event_loop.h"

namespace vrx::upgrade {
namespace {

using test::kLoopback;
using test::kSecondLoopback;
using test::PrintTo;
using test::TftpTestClient;

constexpr Ipv4Address kThirdLoopback = 0x7F000003;

// Every event of the server as a line, for waiting on and for the failure message.
class RecordedEvents : public TftpServerEvents {
 public:
  void TransferStarted(int device) override { Add("started " + std::to_string(device)); }
  void TransferEnded(int device, tftp::TransferStatus status, uint32_t bytes) override {
    const char* word = status == tftp::TransferStatus::Completed ? " complete "
                       : status == tftp::TransferStatus::LastBlockUnconfirmed
                           ? " last block unconfirmed "
                           : " incomplete ";
    Add("ended " + std::to_string(device) + word + std::to_string(bytes));
  }
  void TransferRestarted(int device, uint16_t port, int restart) override {
    Add("restarted " + std::to_string(device) + " port " + std::to_string(port) + " " +
        std::to_string(restart));
  }
  void RequestFromElsewhere(int device, Ipv4Address from) override {
    Add("elsewhere " + std::to_string(device) + " " + FormatIpv4(from));
  }
  void TransferStoppedByDevice(int device, uint32_t bytes, uint16_t code,
                               const std::string& text) override {
    Add("stopped " + std::to_string(device) + " " + std::to_string(bytes) + " code " +
        std::to_string(code) + " '" + text + "'");
  }

  // True once `line` has been recorded; false after 10 s.
  bool WaitFor(const std::string& line) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const std::string& seen : lines_) {
        if (seen == line)
          return true;
      }
      return false;
    });
  }
  std::string All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& line : lines_)
      text += line + "\n";
    return text;
  }

 private:
  void Add(std::string line) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class TftpServerTest : public testing::Test {
 protected:
  TftpServerTest() : image_(test::PatternImage(3000, "3.1.5")) {}

  // A server for `devices` devices listening on loopback, started.
  void StartServer(int devices, bool endOnPeerError = false, const TftpServerRules& rules = {},
                   platform::Clock& clock = platform::SystemClock()) {
    server_ = std::make_unique<TftpServer>(image_.data(), static_cast<uint32_t>(image_.size()),
                                           devices, clock, events_);
    test::HeldLoopbackPort free;
    free.Release();
    port_ = server_->Listen(kLoopback, free.Port());
    ASSERT_NE(port_, 0);
    server_->SetEndOnPeerError(endOnPeerError);
    server_->SetRules(rules);
    ASSERT_TRUE(server_->Start());
  }

  std::vector<uint8_t> image_;
  test::StepClock stepClock_{1000};  // moved by its Sleep only
  RecordedEvents events_;
  std::unique_ptr<TftpServer> server_;
  uint16_t port_ = 0;
};

// Two devices of one run may draw one file name; each is served from its own address, whichever
// asks first.
TEST_F(TftpServerTest, TwoDevicesWithOneNameAtTwoAddressesAreBothServed) {
  for (bool secondAsksFirst : {false, true}) {
    SCOPED_TRACE(secondAsksFirst ? "the second device asks first" : "the first device asks first");
    StartServer(2);
    server_->Expect(0, kLoopback, "/vrx53c3.bi1");
    server_->Expect(1, kSecondLoopback, "/vrx53c3.bi1");
    TftpTestClient first(kLoopback);
    TftpTestClient second(kSecondLoopback);
    std::vector<std::pair<int, TftpTestClient*>> order = {{0, &first}, {1, &second}};
    if (secondAsksFirst)
      std::swap(order[0], order[1]);
    for (auto [device, client] : order) {
      test::FetchResult fetched = client->Fetch(port_, "/vrx53c3.bi1");
      EXPECT_TRUE(fetched.complete) << "device " << device << "; events:\n" << events_.All();
      EXPECT_EQ(fetched.bytes, image_) << "device " << device;
      EXPECT_TRUE(events_.WaitFor("ended " + std::to_string(device) + " complete 3000"))
          << events_.All();
    }
    EXPECT_EQ(events_.All().find("elsewhere"), std::string::npos) << events_.All();
    server_.reset();
  }
}

TEST_F(TftpServerTest, ARequestFromAnotherAddressIsReportedAndNeverServed) {
  StartServer(1);
  server_->Expect(0, kLoopback, "/vrx1f3a.bi1");
  TftpTestClient stranger(kThirdLoopback);
  stranger.SendRaw(TftpTestClient::ReadRequest("/vrx1f3a.bi1"), port_);
  ASSERT_TRUE(events_.WaitFor("elsewhere 0 127.0.0.3")) << events_.All();
  EXPECT_EQ(events_.All().find("started"), std::string::npos) << events_.All();
  EXPECT_FALSE(stranger.HasPending());
  // The device itself is still served.
  TftpTestClient device(kLoopback);
  EXPECT_TRUE(device.Fetch(port_, "/vrx1f3a.bi1").complete) << events_.All();
}

TEST_F(TftpServerTest, ADevicesErrorEndsItsTransferWithItsTextWhenAskedTo) {
  StartServer(1, true);
  server_->Expect(0, kLoopback, "/vrx77.bi1");
  TftpTestClient device(kLoopback);
  device.SendRaw(TftpTestClient::ReadRequest("/vrx77.bi1", "octet", {"tsize", "0"}), port_);
  ASSERT_TRUE(events_.WaitFor("started 0")) << events_.All();
  device.SendRaw({0, 5, 0, 3, 'd', 'i', 's', 'k', ' ', 'f', 'u', 'l', 'l', 0}, port_);
  EXPECT_TRUE(events_.WaitFor("stopped 0 0 code 3 'disk full'")) << events_.All();
}

// The datagrams that reach `client` until one satisfies `last` (included), or 5 s have passed.
std::vector<std::vector<uint8_t>> ReceiveUntil(
    TftpTestClient& client, const std::function<bool(const std::vector<uint8_t>&)>& last) {
  std::vector<std::vector<uint8_t>> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    for (std::vector<uint8_t>& datagram : client.TakePending()) {
      seen.push_back(std::move(datagram));
      if (last(seen.back()))
        return seen;
    }
    usleep(1000);
  }
  ADD_FAILURE() << "the awaited datagram never came; " << seen.size() << " others did";
  return seen;
}

bool IsError(const std::vector<uint8_t>& datagram) {
  return datagram.size() >= 4 && datagram[0] == 0 && datagram[1] == 5;
}

// An ERROR as "code text".
std::string ErrorText(const std::vector<uint8_t>& datagram) {
  if (!IsError(datagram) || datagram.back() != 0)
    return "not an ERROR with a NUL";
  return std::to_string(datagram[2] << 8 | datagram[3]) + " " +
         std::string(datagram.begin() + 4, datagram.end() - 1);
}

// Returns once the server has read every datagram sent to it before: a read request from a new
// port, queued after them on the listener's socket, has been answered. `device` is one the test
// leaves for this.
void Barrier(TftpServer& server, uint16_t port, int device) {
  static int count = 0;
  const std::string name = "/barrier" + std::to_string(++count) + ".bi1";
  server.Expect(device, kLoopback, name.c_str());
  TftpTestClient client(kLoopback);
  client.SendRaw(TftpTestClient::ReadRequest(name), port);
  ReceiveUntil(client, [](const std::vector<uint8_t>& d) { return d.size() >= 2 && d[1] == 6; });
}

// Told to, the server says when it gives up, and answers the late ACKs of a transfer that is
// gone, at most once a second per peer; a peer it never served gets nothing.
TEST_F(TftpServerTest, TellsTheDeviceWhenItGivesUpAndAnswersLateAcksOnceASecond) {
  TftpServerRules rules;
  rules.timing = {.adaptive = true, .giveUpMs = 5000, .lastBlockWaitMs = 3000};
  rules.tellDevices = true;
  StartServer(2, false, rules, stepClock_);
  server_->Expect(0, kLoopback, "/vrx77.bi1");
  TftpTestClient device(kLoopback);
  device.SendRaw(TftpTestClient::ReadRequest("/vrx77.bi1"), port_);
  ASSERT_TRUE(events_.WaitFor("started 0")) << events_.All();
  stepClock_.Sleep(5000);  // no ACK for the transfer timeout
  std::vector<std::vector<uint8_t>> seen = ReceiveUntil(device, IsError);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(ErrorText(seen.back()), "0 timed out: no ACK for 5 s");
  EXPECT_TRUE(events_.WaitFor("ended 0 incomplete 0")) << events_.All();

  TftpTestClient stranger(kLoopback);
  device.SendRaw({0, 4, 0, 0}, port_);  // in the second of the ERROR: no answer
  stranger.SendRaw({0, 4, 0, 0}, port_);
  Barrier(*server_, port_, 1);
  stepClock_.Sleep(1000);
  device.SendRaw({0, 4, 0, 0}, port_);  // answered
  device.SendRaw({0, 4, 0, 0}, port_);  // not: the same second
  Barrier(*server_, port_, 1);
  stepClock_.Sleep(999);
  device.SendRaw({0, 4, 0, 1}, port_);  // not yet
  Barrier(*server_, port_, 1);
  stepClock_.Sleep(1);
  device.SendRaw({0, 4, 0, 1}, port_);  // answered
  Barrier(*server_, port_, 1);
  seen = device.TakePending();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(ErrorText(seen[0]), "5 unknown transfer");
  EXPECT_EQ(ErrorText(seen[1]), "5 unknown transfer");
  EXPECT_FALSE(stranger.HasPending());
}

// By default (the wizard's), a transfer given up on ends without a word, and so do late ACKs.
TEST_F(TftpServerTest, ByDefaultTheDeviceIsNeverToldAnything) {
  StartServer(2, false, {}, stepClock_);
  server_->Expect(0, kLoopback, "/vrx77.bi1");
  TftpTestClient device(kLoopback);
  device.SendRaw(TftpTestClient::ReadRequest("/vrx77.bi1"), port_);
  ASSERT_TRUE(events_.WaitFor("started 0")) << events_.All();
  stepClock_.Sleep(3000);  // the 30th silent period
  ASSERT_TRUE(events_.WaitFor("ended 0 incomplete 0")) << events_.All();
  device.SendRaw({0, 4, 0, 0}, port_);
  Barrier(*server_, port_, 1);
  for (const auto& datagram : device.TakePending())
    EXPECT_FALSE(IsError(datagram)) << ErrorText(datagram);
}

// A device that asks again from a new port gets its transfer there, five times per upgrade
// request; the abandoned port's ACKs are told the transfer is gone.
TEST_F(TftpServerTest, ARequestFromANewPortRestartsTheTransferThereFiveTimes) {
  TftpServerRules rules;
  rules.tellDevices = true;
  rules.newPortRestarts = 5;
  StartServer(1, false, rules);
  server_->Expect(0, kLoopback, "/vrx77.bi1");
  std::vector<std::unique_ptr<TftpTestClient>> ports;
  for (int i = 0; i < 7; ++i)
    ports.push_back(std::make_unique<TftpTestClient>(kLoopback));
  auto isOack = [](const std::vector<uint8_t>& d) { return d.size() >= 2 && d[1] == 6; };
  for (int i = 0; i < 6; ++i) {
    ports[static_cast<std::size_t>(i)]->SendRaw(TftpTestClient::ReadRequest("/vrx77.bi1"), port_);
    ReceiveUntil(*ports[static_cast<std::size_t>(i)], isOack);
    if (i > 0) {
      EXPECT_TRUE(events_.WaitFor("restarted 0 port " +
                                  std::to_string(ports[static_cast<std::size_t>(i)]->Port()) + " " +
                                  std::to_string(i)))
          << events_.All();
    }
  }
  // The sixth new port is one too many; the request for another name changes nothing either.
  ports[6]->SendRaw(TftpTestClient::ReadRequest("/vrx77.bi1"), port_);
  ports[6]->SendRaw(TftpTestClient::ReadRequest("/other.bi1"), port_);
  // The first port, abandoned, acknowledges: it is told.
  ports[0]->SendRaw({0, 4, 0, 0}, port_);
  std::vector<std::vector<uint8_t>> seen = ReceiveUntil(*ports[0], IsError);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(ErrorText(seen.back()), "5 unknown transfer");
  // The last port that was given the transfer fetches the whole image.
  test::FetchResult fetched = ports[5]->Fetch(port_, "/vrx77.bi1");
  EXPECT_TRUE(fetched.complete) << events_.All();
  EXPECT_EQ(fetched.bytes, image_);
  EXPECT_TRUE(events_.WaitFor("ended 0 complete 3000")) << events_.All();
  const std::string all = events_.All();
  EXPECT_EQ(all.find("restarted 0 port " + std::to_string(ports[6]->Port())), std::string::npos)
      << all;
  EXPECT_EQ(all.find("\nstarted 0"), std::string::npos) << "started twice:\n" << all;
  for (const auto& datagram : ports[6]->TakePending())
    EXPECT_NE(datagram[1], 6) << "an OACK to the port past the limit";
}

// Without the rule (the wizard's), a request from a new port is not served.
TEST_F(TftpServerTest, ByDefaultARequestFromANewPortIsNotServed) {
  StartServer(1);
  server_->Expect(0, kLoopback, "/vrx77.bi1");
  TftpTestClient first(kLoopback), second(kLoopback);
  first.SendRaw(TftpTestClient::ReadRequest("/vrx77.bi1"), port_);
  ReceiveUntil(first, [](const auto& d) { return d.size() >= 2 && d[1] == 6; });
  second.SendRaw(TftpTestClient::ReadRequest("/vrx77.bi1"), port_);
  // Read after the second port's request: the first port's ACK, answered with DATA 1.
  first.SendRaw({0, 4, 0, 0}, port_);
  ReceiveUntil(first, [](const auto& d) { return d.size() >= 4 && d[1] == 3 && d[3] == 1; });
  EXPECT_FALSE(second.HasPending());
  EXPECT_EQ(events_.All().find("restarted"), std::string::npos) << events_.All();
}
// The datagrams that reach `client` within 5 s, at least one: for a stage the test must reach.
std::vector<std::vector<uint8_t>> AwaitDatagrams(TftpTestClient& client) {
  for (int waited = 0; waited < 5000; waited += 5) {
    if (client.HasPending())
      return client.TakePending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "no datagram from the server within 5 s";
  return {};
}

std::vector<uint8_t> Ack(uint16_t block) {
  return {0, 4, static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block & 0xFF)};
}

// Where the device stands when the run forgets it.
enum class ForgottenAt { BeforeItsRequest, AfterTheOack, MidTransfer };

struct ForgetCase {
  const char* name;
  ForgottenAt at;
};

class TftpServerForget : public testing::TestWithParam<ForgetCase> {};

// After Forget the device meets silence: no OACK, no DATA, no resend however long it waits, no
// answer to its ACKs or to a new read request; the socket stays open and serves others. Another
// device's whole transfer, started after the forgotten device's datagrams, shows the server has
// read them.
TEST_P(TftpServerForget, TheForgottenDeviceMeetsSilence) {
  const std::vector<uint8_t> image = test::PatternImage(3000, "3.1.5");
  test::StepClock clock;
  RecordedEvents events;
  TftpServer server(image.data(), static_cast<uint32_t>(image.size()), 2, clock, events);
  test::HeldLoopbackPort free;
  free.Release();
  const uint16_t port = server.Listen(kLoopback, free.Port());
  ASSERT_NE(port, 0);
  ASSERT_TRUE(server.Start());
  const std::string name = "/vrx2b.bi1";
  server.Expect(0, kLoopback, name.c_str());
  server.Expect(1, kSecondLoopback, name.c_str());
  TftpTestClient device(kLoopback);
  const std::vector<uint8_t> request = TftpTestClient::ReadRequest(name, "octet", {"tsize", "0"});

  uint16_t lastAcked = 0;
  if (GetParam().at != ForgottenAt::BeforeItsRequest) {
    device.SendRaw(request, port);
    ASSERT_FALSE(AwaitDatagrams(device).empty());  // the OACK
    if (GetParam().at == ForgottenAt::MidTransfer) {
      device.SendRaw(Ack(0), port);
      ASSERT_FALSE(AwaitDatagrams(device).empty());  // DATA 1
      device.SendRaw(Ack(1), port);
      ASSERT_FALSE(AwaitDatagrams(device).empty());  // DATA 2
      lastAcked = 1;
    }
  }
  server.Forget(0);
  // What would make a live transfer send: the awaited ACK, the periods running out, a read
  // request again.
  device.SendRaw(Ack(static_cast<uint16_t>(lastAcked + 1)), port);
  clock.Sleep(10000);
  device.SendRaw(request, port);

  TftpTestClient other(kSecondLoopback);
  test::FetchResult fetched = other.Fetch(port, name);
  ASSERT_TRUE(fetched.complete) << events.All();
  EXPECT_EQ(fetched.bytes, image);
  std::vector<std::vector<uint8_t>> after = device.TakePending();
  EXPECT_TRUE(after.empty()) << after.size()
                             << " datagram(s) reached the forgotten device, the first "
                             << "with opcode " << int(after.empty() ? 0 : after[0][1])
                             << "; events:\n"
                             << events.All();
  EXPECT_EQ(events.All().find("ended 0"), std::string::npos) << events.All();

  // Expected again (a new upgrade request), the device is served afresh.
  server.Expect(0, kLoopback, "/vrx2c.bi1");
  EXPECT_TRUE(device.Fetch(port, "/vrx2c.bi1").complete) << events.All();
}

INSTANTIATE_TEST_SUITE_P(Stages, TftpServerForget,
                         testing::Values(ForgetCase{"BeforeItsRequest",
                                                    ForgottenAt::BeforeItsRequest},
                                         ForgetCase{"AfterTheOack", ForgottenAt::AfterTheOack},
                                         ForgetCase{"MidTransfer", ForgottenAt::MidTransfer}),
                         test::RowName());

// On the caller's loop (the command line's): the loop has a timer only while a transfer has a
// resend or an end to come, so that a server with nothing to do never wakes it.
TEST_F(TftpServerTest, OnTheCallersLoopATimerIsArmedOnlyWhileATransferIsUnderWay) {
  TftpServer server(image_.data(), static_cast<uint32_t>(image_.size()), 2, platform::SystemClock(),
                    events_);
  test::HeldLoopbackPort free;
  free.Release();
  const uint16_t port = server.Listen(kLoopback, free.Port());
  ASSERT_NE(port, 0);
  EventLoop loop(platform::SystemClock());
  server.Attach(loop);
  EXPECT_EQ(loop.Watches(), 1u) << "the listener";
  EXPECT_EQ(loop.Timers(), 0u) << "a timer with no transfer";
  server.Expect(0, kLoopback, "/vrx77.bi1");
  server.Expect(1, kSecondLoopback, "/vrx78.bi1");

  // Both devices fetch at once on threads of their own while the test's thread turns the loop.
  TftpTestClient first(kLoopback);
  TftpTestClient second(kSecondLoopback);
  test::FetchResult fetched[2];
  std::atomic<int> finished{0};
  std::size_t timersDuring = 0;
  std::thread a([&] {
    fetched[0] = first.Fetch(port, "/vrx77.bi1");
    ++finished;
  });
  std::thread b([&] {
    fetched[1] = second.Fetch(port, "/vrx78.bi1", test::LossPlan{0, 0, 3});
    ++finished;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (finished.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    loop.RunOnce(50);
    timersDuring = loop.Timers() > timersDuring ? loop.Timers() : timersDuring;
  }
  a.join();
  b.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(fetched[i].complete) << i << "; events:\n" << events_.All();
    EXPECT_EQ(fetched[i].bytes, image_) << i;
  }
  // One timer for every transfer, at the nearest of their periods.
  EXPECT_EQ(timersDuring, 1u);
  // The last ACKs of both are taken in (the loop is the test's: it turns until both ended); then
  // nothing is due.
  auto bothEnded = [this] {
    const std::string all = events_.All();
    return all.find("ended 0 complete") != std::string::npos &&
           all.find("ended 1 complete") != std::string::npos;
  };
  while (!bothEnded() && std::chrono::steady_clock::now() < deadline)
    loop.RunOnce(50);
  EXPECT_TRUE(events_.WaitFor("ended 0 complete 3000")) << events_.All();
  EXPECT_TRUE(events_.WaitFor("ended 1 complete 3000")) << events_.All();
  EXPECT_EQ(loop.Timers(), 0u) << "a timer left after the transfers";
  server.Stop();
  EXPECT_EQ(loop.Watches(), 0u) << "the listener still watched after Stop";
}

// A flood on the listener does not keep the loop's other sockets and timers waiting: one turn
// takes at most 256 datagrams, or one for each transfer under way when there are more, so that
// with many devices a turn answers about one ACK of each.
struct BurstCase {
  const char* name;
  int transfers;           // under way before the flood
  std::size_t takenInOne;  // datagrams of the flood taken by the next turn
};

class TftpServerBurst : public testing::TestWithParam<BurstCase> {};

TEST_P(TftpServerBurst, OneTurnTakesAtMostItsShareOfAFlood) {
  const BurstCase& row = GetParam();
  const std::vector<uint8_t> image = test::PatternImage(3000, "3.1.5");
  RecordedEvents events;
  TftpServer server(image.data(), static_cast<uint32_t>(image.size()), row.transfers + 1,
                    platform::SystemClock(), events);
  test::HeldLoopbackPort free;
  free.Release();
  const uint16_t port = server.Listen(kLoopback, free.Port());
  ASSERT_NE(port, 0);
  EventLoop loop(platform::SystemClock());
  server.Attach(loop);

  // Transfers that go on past the flood: their devices ask and then stay silent.
  std::vector<std::unique_ptr<TftpTestClient>> devices;
  for (int i = 0; i < row.transfers; ++i) {
    const std::string name = "/vrx" + std::to_string(i) + ".bi1";
    server.Expect(i, kLoopback, name.c_str());
    devices.push_back(std::make_unique<TftpTestClient>(kLoopback));
    devices.back()->SendRaw(TftpTestClient::ReadRequest(name), port);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto count = [&events](const std::string& prefix) {
    const std::string all = events.All();
    std::size_t n = 0;
    for (std::size_t at = all.find(prefix); at != std::string::npos; at = all.find(prefix, at + 1))
      ++n;
    return n;
  };
  while (count("started ") < static_cast<std::size_t>(row.transfers) &&
         std::chrono::steady_clock::now() < deadline)
    loop.RunOnce(50);
  ASSERT_EQ(count("started "), static_cast<std::size_t>(row.transfers)) << events.All();

  // The flood: read requests for a file expected at another address, each told to the run.
  const int flood = static_cast<int>(row.takenInOne) + 10;
  const int elsewhere = row.transfers;
  server.Expect(elsewhere, kThirdLoopback, "/vrx-flood.bi1");
  TftpTestClient flooder(kLoopback);
  const std::vector<uint8_t> request = TftpTestClient::ReadRequest("/vrx-flood.bi1");
  for (int i = 0; i < flood; ++i)
    flooder.SendRaw(request, port);
  const std::string told = "elsewhere " + std::to_string(elsewhere) + " 127.0.0.1";

  loop.RunOnce(1000);
  EXPECT_EQ(count(told), row.takenInOne) << "after one turn";
  // The rest is taken in the turns that follow.
  while (count(told) < static_cast<std::size_t>(flood) &&
         std::chrono::steady_clock::now() < deadline)
    loop.RunOnce(50);
  EXPECT_EQ(count(told), static_cast<std::size_t>(flood));
  server.Stop();
}

INSTANTIATE_TEST_SUITE_P(Transfers, TftpServerBurst,
                         testing::Values(BurstCase{"NoneUnderWay", 0, 256},
                                         BurstCase{"AFewUnderWay", 20, 256},
                                         BurstCase{"MoreThan256UnderWay", 300, 300}),
                         test::RowName());

}  // namespace
}  // namespace vrx::upgrade
