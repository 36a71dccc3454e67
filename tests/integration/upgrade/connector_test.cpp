// The Connector against hosts that answer, refuse, drop everything or are unreachable: loopback
// addresses in a private network namespace whose nftables rules make the silent ones (root and
// nft; skipped otherwise). The descriptor limit is met in a child process of its own.

#include "upgrade/connector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/named_case.h"
#include "support/private_network.h"

namespace vrx::upgrade {

// Outcomes by name in failures.
void PrintTo(ConnectOutcome outcome, std::ostream* os) {
  static const char* const kNames[] = {"Connected", "NoAnswer", "Refused", "NoDescriptor",
                                       "LocalFailure"};
  *os << kNames[static_cast<int>(outcome)];
}

namespace {

using test::PrintTo;

constexpr uint16_t kPort = 8080;
constexpr Ipv4Address kListening = 0x7F000701;    // 127.0.7.1: a listener
constexpr Ipv4Address kNothing = 0x7F000702;      // 127.0.7.2: nothing listens
constexpr Ipv4Address kDropping = 0x7F000703;     // 127.0.7.3: drops everything
constexpr Ipv4Address kUnreachable = 0x7F000704;  // 127.0.7.4: "host unreachable"
constexpr Ipv4Address kSilentNet = 0x7F000800;    // 127.0.8.0/24: drops everything

const char* const kRules =
    "table ip connector {\n"
    "  chain output {\n"
    "    type filter hook output priority 0; policy accept;\n"
    "    ip daddr 127.0.7.3 counter drop\n"
    "    ip daddr 127.0.7.4 reject with icmp type host-unreachable\n"
    "    ip daddr 127.0.8.0/24 drop\n"
    "  }\n"
    "}\n";

// A listening TCP socket (the system calls directly: the product only connects).
int Listen(Ipv4Address address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in native{};
  native.sin_family = AF_INET;
  native.sin_addr.s_addr = htonl(address);
  native.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&native), sizeof native) != 0 ||
      ::listen(fd, 16) != 0)
    return -1;
  return fd;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Polls until every added connection has ended or 20 s have passed; returns them by id.
std::map<int, ConnectEnded> RunToEnd(Connector& connector, std::size_t expected,
                                     std::size_t* mostPending = nullptr) {
  std::map<int, ConnectEnded> ended;
  std::vector<ConnectEnded> batch;
  const auto start = std::chrono::steady_clock::now();
  while (ended.size() < expected && SecondsSince(start) < 20) {
    batch.clear();
    connector.Poll(50, batch);
    if (mostPending != nullptr && connector.Pending() > *mostPending)
      *mostPending = connector.Pending();
    for (ConnectEnded& one : batch)
      ended[one.id] = std::move(one);
  }
  EXPECT_EQ(ended.size(), expected)
      << "connections still under way after 20 s: " << connector.Pending() << " pending, "
      << connector.Waiting() << " waiting";
  return ended;
}

// Runs `body` in a private network with the rules above; false (and the test skipped) when
// that cannot be had here.
template <typename Body>
void InSilentNetwork(Body body) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a private network namespace";
  if (std::system("command -v nft >/dev/null") != 0)
    GTEST_SKIP() << "needs nft (Debian package nftables) for the silent hosts";
  char rules[] = "/tmp/vrx-connector-rules-XXXXXX";
  int fd = mkstemp(rules);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(rules) << kRules;
  bool ruled = false;
  ASSERT_TRUE(test::RunInPrivateNetwork([&] {
    // A child started from this thread shares its namespace.
    ruled = std::system(("nft -f " + std::string(rules)).c_str()) == 0;
    if (ruled)
      body();
  }));
  std::remove(rules);
  ASSERT_TRUE(ruled) << "nft could not load the rules";
}

ConnectorSettings Settings(int maxPending, int timeoutMs, int attempts) {
  ConnectorSettings settings;
  settings.maxPending = maxPending;
  settings.timeoutMs = timeoutMs;
  settings.attempts = attempts;
  return settings;
}

struct HostCase {
  std::string name;
  Ipv4Address address;
  ConnectOutcome outcome;
  int attempts;
  bool takesTheDeadlines;  // every attempt waited its full limit
};

class ConnectorHosts : public testing::TestWithParam<HostCase> {};

TEST_P(ConnectorHosts, EndsEachConnectionAsTheHostBehaves) {
  const HostCase& c = GetParam();
  InSilentNetwork([&] {
    int listener = Listen(kListening, kPort);
    ASSERT_GE(listener, 0);
    Connector connector(platform::SystemClock(), Settings(512, 300, 2));
    connector.Add(7, 0, c.address, kPort);
    const auto start = std::chrono::steady_clock::now();
    std::map<int, ConnectEnded> ended = RunToEnd(connector, 1);
    const double seconds = SecondsSince(start);
    ASSERT_EQ(ended.count(7), 1u);
    ConnectEnded& got = ended[7];
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.attempts, c.attempts);
    if (c.takesTheDeadlines) {
      EXPECT_GE(seconds, 0.3 * c.attempts - 0.01);
    }
    EXPECT_EQ(got.socket.Valid(), c.outcome == ConnectOutcome::Connected);
    if (got.socket.Valid()) {
      // Handed back ready for an exchange on a blocking socket.
      int fd = accept(listener, nullptr, nullptr);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(got.socket.Send("x", 1), 1);
      char byte = 0;
      EXPECT_EQ(recv(fd, &byte, 1, 0), 1);
      close(fd);
    }
    EXPECT_EQ(connector.Pending(), 0u);
    close(listener);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ConnectorHosts,
    testing::Values(
        HostCase{"Listening", kListening, ConnectOutcome::Connected, 1, false},
        HostCase{"NothingListens", kNothing, ConnectOutcome::Refused, 1, false},
        HostCase{"DropsEverything", kDropping, ConnectOutcome::NoAnswer, 2, true},
        // An ICMP "host unreachable" (a neighbour that does not resolve) counts as no answer.
        HostCase{"HostUnreachable", kUnreachable, ConnectOutcome::NoAnswer, 2, false}),
    test::RowName());

TEST(Connector, KeepsAtMostMaxPendingUnderWayAndEndsEveryOne) {
  InSilentNetwork([] {
    Connector connector(platform::SystemClock(), Settings(8, 200, 1));
    constexpr int kHosts = 40;
    for (int i = 0; i < kHosts; ++i)
      connector.Add(i, 0, kSilentNet + 1 + static_cast<Ipv4Address>(i), kPort);
    EXPECT_EQ(connector.Waiting(), static_cast<std::size_t>(kHosts));
    std::size_t mostPending = 0;
    const auto start = std::chrono::steady_clock::now();
    std::map<int, ConnectEnded> ended = RunToEnd(connector, kHosts, &mostPending);
    EXPECT_EQ(mostPending, 8u);
    // Five waves of eight, each waiting its whole limit.
    EXPECT_GE(SecondsSince(start), 5 * 0.2 - 0.01);
    for (auto& [id, got] : ended) {
      EXPECT_EQ(got.outcome, ConnectOutcome::NoAnswer) << id;
      EXPECT_EQ(got.attempts, 1) << id;
    }
  });
}

TEST(Connector, AConnectionAddedAheadStartsBeforeThoseWaiting) {
  InSilentNetwork([] {
    Connector connector(platform::SystemClock(), Settings(1, 100, 1));
    connector.Add(1, 0, kSilentNet + 1, kPort);
    connector.Add(2, 0, kSilentNet + 2, kPort);
    connector.Add(3, 0, kSilentNet + 3, kPort, /*ahead=*/true);
    std::vector<int> order;
    std::vector<ConnectEnded> batch;
    const auto start = std::chrono::steady_clock::now();
    while (order.size() < 3 && SecondsSince(start) < 10) {
      batch.clear();
      connector.Poll(50, batch);
      for (const ConnectEnded& one : batch)
        order.push_back(one.id);
    }
    EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
  });
}

// Ten connections to a listener with room for three more open files only; prints what became
// of them and ends the process.
[[noreturn]] void ConnectUnderALowLimit() {
  int listener = Listen(0x7F000001, 0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 64;
  setrlimit(RLIMIT_NOFILE, &limit);
  // Every free descriptor taken, then three given back.
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
    fillers.push_back(fd);
  for (int i = 0; i < 3 && !fillers.empty(); ++i) {
    close(fillers.back());
    fillers.pop_back();
  }
  Connector connector(platform::SystemClock(), ConnectorSettings{});
  for (int i = 0; i < 10; ++i)
    connector.Add(i, 0, 0x7F000001, ntohs(bound.sin_port));
  std::map<int, ConnectEnded> ended = RunToEnd(connector, 10);
  int connected = 0;
  int noDescriptor = 0;
  for (auto& [id, got] : ended) {
    connected += got.outcome == ConnectOutcome::Connected ? 1 : 0;
    noDescriptor += got.outcome == ConnectOutcome::NoDescriptor ? 1 : 0;
  }
  // Descriptors given back before the end: the sanitizers' runtime needs some of its own.
  ended.clear();
  for (int fd : fillers)
    close(fd);
  std::fprintf(stderr, "connected %d, out of descriptors %d\n", connected, noDescriptor);
  std::exit(connected + noDescriptor == 10 ? 0 : 1);
}

TEST(ConnectorDeathTest, TellsTheDescriptorLimitFromAHostThatDoesNotAnswer) {
  EXPECT_EXIT(ConnectUnderALowLimit(), testing::ExitedWithCode(0),
              "connected 3, out of descriptors 7\n");
}

struct LimitCase {
  std::string name;
  int wanted;
  int openFileLimit;
  int reserved;
  int expected;
};

class PendingLimitCases : public testing::TestWithParam<LimitCase> {};

TEST_P(PendingLimitCases, StaysBelowTheOpenFileLimit) {
  const LimitCase& c = GetParam();
  EXPECT_EQ(PendingLimit(c.wanted, c.openFileLimit, c.reserved), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Limits, PendingLimitCases,
                         testing::Values(LimitCase{"RoomEnough", 512, 20000, 160, 512},
                                         LimitCase{"DefaultSoftLimit", 512, 1024, 160, 512},
                                         LimitCase{"SmallLimit", 512, 256, 160, 96},
                                         LimitCase{"NoRoomStillOne", 512, 100, 160, 1},
                                         LimitCase{"NoLimit", 512, 2147483647, 160, 512}),
                         test::RowName());

}  // namespace
}  // namespace vrx::upgrade
