// TftpServer::Listen's port search on its own: the first free port of the first one and the
// next 99, never a port past 65535 nor one the system picks instead, one listener per local
// address. Each case runs in a network namespace of its own, so that the product's port 69 and
// the ports after it are free but for those the case holds.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/named_case.h"
#include "support/private_network.h"
#include "support/tftp_rig.h"
#include "support/tftp_test_client.h"
#include "upgrade/tftp_server.h"

namespace vrx::upgrade {
namespace {

using test::kLoopback;
using test::kSecondLoopback;
using test::PrintTo;

class NoEvents : public TftpServerEvents {
 public:
  void TransferStarted(int) override {}
  void TransferEnded(int, tftp::TransferStatus, uint32_t) override {}
  void RequestFromElsewhere(int, Ipv4Address) override {}
};

// UDP ports bound on an address for as long as the object lives.
class HeldPorts {
 public:
  ~HeldPorts() {
    for (int fd : fds_)
      ::close(fd);
  }
  bool Hold(Ipv4Address address, uint32_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in native{};
    native.sin_family = AF_INET;
    native.sin_addr.s_addr = htonl(address);
    native.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&native), sizeof native) != 0) {
      if (fd >= 0)
        ::close(fd);
      return false;
    }
    fds_.push_back(fd);
    return true;
  }

 private:
  std::vector<int> fds_;
};

const char* Name(ListenFailure failure) {
  switch (failure) {
    case ListenFailure::None:
      return "None";
    case ListenFailure::NoSocket:
      return "NoSocket";
    case ListenFailure::NoPort:
      return "NoPort";
  }
  return "?";
}

constexpr int kAnyPort = -1;  // expected: a port the system picked

struct ListenCase {
  std::string name;
  uint32_t firstPort;
  std::vector<uint32_t> held;  // ports taken before the search
  int port;                    // the port Listen returns (0: none)
  ListenFailure failure;
};

std::vector<uint32_t> Range(uint32_t first, uint32_t count) {
  std::vector<uint32_t> ports;
  for (uint32_t i = 0; i < count; ++i)
    ports.push_back(first + i);
  return ports;
}

class ListenPortSearch : public testing::TestWithParam<ListenCase> {};

TEST_P(ListenPortSearch, BindsTheFirstFreePortOfTheHundred) {
  const ListenCase& c = GetParam();
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a private network namespace";
  const std::vector<uint8_t> image = test::PatternImage(1500, "3.1.5");
  const bool entered = test::RunInPrivateNetwork([&] {
    HeldPorts held;
    for (uint32_t port : c.held)
      ASSERT_TRUE(held.Hold(kLoopback, port)) << "cannot hold port " << port;
    NoEvents events;
    TftpServer server(image.data(), static_cast<uint32_t>(image.size()), 1, platform::SystemClock(),
                      events);
    ListenFailure failure = ListenFailure::NoSocket;
    const uint16_t port = server.Listen(kLoopback, static_cast<uint16_t>(c.firstPort), &failure);
    EXPECT_STREQ(Name(failure), Name(c.failure));
    if (c.port == kAnyPort) {
      EXPECT_NE(port, 0);
    } else {
      EXPECT_EQ(port, c.port);
    }
    if (port == 0)
      return;
    // The port told is the one the server listens on: a device fetches its file there.
    ASSERT_TRUE(server.Start());
    server.Expect(0, kLoopback, "/vrx2c41.bi1");
    test::TftpTestClient device(kLoopback);
    const test::FetchResult fetched = device.Fetch(port, "/vrx2c41.bi1");
    EXPECT_TRUE(fetched.complete);
    EXPECT_EQ(fetched.bytes, image);
    EXPECT_EQ(fetched.serverPort, port);
    server.Stop();
  });
  ASSERT_TRUE(entered) << "cannot enter a private network namespace";
}

INSTANTIATE_TEST_SUITE_P(
    Ports, ListenPortSearch,
    testing::Values(
        ListenCase{"FirstPortFree", 69, {}, 69, ListenFailure::None},
        ListenCase{"FirstPortTaken", 69, {69}, 70, ListenFailure::None},
        ListenCase{"PastAGapOfTaken", 69, {69, 70, 72}, 71, ListenFailure::None},
        ListenCase{"LastOfTheHundred", 69, Range(69, 99), 168, ListenFailure::None},
        // The 101st port is free, but past the search.
        ListenCase{"AllHundredTaken", 69, Range(69, 100), 0, ListenFailure::NoPort},
        ListenCase{"HighestPortFree", 65535, {}, 65535, ListenFailure::None},
        // Past 65535 the search ends: no wrap to port 0, which would be the system's pick.
        ListenCase{"StopsAtTheHighestPort", 65530, Range(65530, 6), 0, ListenFailure::NoPort},
        ListenCase{"PortZeroIsTheSystemsPick", 0, {}, kAnyPort, ListenFailure::None}),
    test::RowName());

// A second Listen on an address already listened on gets that listener's port, whatever port it
// asks for; another address gets a listener of its own.
TEST(ListenPerAddress, OneListenerForEachLocalAddress) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a private network namespace";
  const std::vector<uint8_t> image = test::PatternImage(1500, "3.1.5");
  const bool entered = test::RunInPrivateNetwork([&] {
    NoEvents events;
    TftpServer server(image.data(), static_cast<uint32_t>(image.size()), 1, platform::SystemClock(),
                      events);
    EXPECT_EQ(server.Listen(kLoopback, 69), 69);
    EXPECT_EQ(server.Listen(kLoopback, 1069), 69);
    // Port 69 of the second address is free: the first listener holds only its own address.
    EXPECT_EQ(server.Listen(kSecondLoopback, 69), 69);
    HeldPorts probe;
    EXPECT_TRUE(probe.Hold(kLoopback, 1069)) << "a second listener took 1069";
  });
  ASSERT_TRUE(entered) << "cannot enter a private network namespace";
}

}  // namespace
}  // namespace vrx::upgrade
