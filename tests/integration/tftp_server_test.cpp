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
#include <vector>

#include "platform/clock.h"
#include "support/loopback_port.h"
#include "support/tftp_rig.h"
#include "support/tftp_test_client.h"
#include "upgrade/device_steps.h"

namespace vrx::upgrade {
namespace {

using test::kLoopback;
using test::kSecondLoopback;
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

}  // namespace
}  // namespace vrx::upgrade
