// The TFTP server of the command line's runs on loopback, with test clients at several loopback
// addresses standing in for devices: which read request starts which device's transfer, and
// what the server tells the run.

#include "upgrade/tftp_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/loopback_port.h"
#include "support/named_case.h"
#include "support/step_clock.h"
#include "support/tftp_rig.h"
#include "support/tftp_test_client.h"
#include "upgrade/device_steps.h"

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
  void TransferEnded(int device, bool completed, uint32_t bytes) override {
    Add("ended " + std::to_string(device) + (completed ? " complete " : " incomplete ") +
        std::to_string(bytes));
  }
  void RequestFromElsewhere(int device, Ipv4Address from) override {
    Add("elsewhere " + std::to_string(device) + " " + FormatAddress(from));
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
  void StartServer(int devices, bool endOnPeerError = false) {
    server_ = std::make_unique<TftpServer>(image_.data(), static_cast<uint32_t>(image_.size()),
                                           devices, platform::SystemClock(), events_);
    test::HeldLoopbackPort free;
    free.Release();
    port_ = server_->Listen(kLoopback, free.Port());
    ASSERT_NE(port_, 0);
    server_->SetEndOnPeerError(endOnPeerError);
    ASSERT_TRUE(server_->Start());
  }

  std::vector<uint8_t> image_;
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

}  // namespace
}  // namespace vrx::upgrade
