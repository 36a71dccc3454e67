// Waiting on many handles, the wake-up, and datagrams taken and sent in batches, over real
// loopback sockets.

#include "platform/poll.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/net.h"

namespace vrx::platform {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kSecondLoopback = 0x7F000002;

Socket Bound(uint32_t address, uint16_t& port) {
  Socket socket = Socket::Create(Socket::Type::Datagram);
  SocketAddress local;
  FillSockaddr(address, 0, local);
  EXPECT_TRUE(socket.Bind(local));
  socket.SetNonBlocking(true);
  uint32_t bound = 0;
  UnpackSockaddr(socket.LocalAddress(), bound, port);
  return socket;
}

void Send(Socket& from, uint16_t port, const std::string& text) {
  SocketAddress to;
  FillSockaddr(kLoopback, port, to);
  ASSERT_EQ(from.SendTo(text.data(), text.size(), to), static_cast<int>(text.size()));
}

// Whether `handle` is readable now, after waiting at most `ms`.
bool Readable(intptr_t handle, int ms) {
  PollEntry entry{handle, kPollRead, 0};
  return PollHandles(&entry, 1, ms) == 1 && (entry.ready & kPollRead) != 0;
}

struct BatchCase {
  std::string name;
  int datagrams;            // sent before the receive, alternating between two senders
  std::size_t slots;        // offered to each receive
  std::vector<int> rounds;  // datagrams each receive takes, the last one 0
};

class ReceiveBatches : public testing::TestWithParam<BatchCase> {};

TEST_P(ReceiveBatches, TakeWhatWaitsInOrderWithEachPeerAndNoMore) {
  const BatchCase& c = GetParam();
  uint16_t port = 0, portA = 0, portB = 0;
  Socket receiver = Bound(kLoopback, port);
  Socket a = Bound(kLoopback, portA);
  Socket b = Bound(kSecondLoopback, portB);
  for (int i = 0; i < c.datagrams; ++i)
    Send(i % 2 == 0 ? a : b, port, "datagram " + std::to_string(i));
  ASSERT_TRUE(c.datagrams == 0 || Readable(receiver.Handle(), 5000));

  std::vector<std::array<uint8_t, 64>> storage(c.slots);
  std::vector<DatagramSlot> slots(c.slots);
  int next = 0;
  for (int expected : c.rounds) {
    for (std::size_t i = 0; i < c.slots; ++i)
      slots[i] = DatagramSlot{storage[i].data(), storage[i].size(), 0, {}};
    const std::size_t got = ReceiveDatagrams(receiver, slots.data(), c.slots);
    ASSERT_EQ(got, static_cast<std::size_t>(expected));
    for (std::size_t i = 0; i < got; ++i, ++next) {
      const std::string text(reinterpret_cast<const char*>(slots[i].data), slots[i].length);
      EXPECT_EQ(text, "datagram " + std::to_string(next));
      uint32_t from = 0;
      uint16_t fromPort = 0;
      UnpackSockaddr(slots[i].peer, from, fromPort);
      EXPECT_EQ(from, next % 2 == 0 ? kLoopback : kSecondLoopback) << next;
      EXPECT_EQ(fromPort, next % 2 == 0 ? portA : portB) << next;
    }
  }
  EXPECT_EQ(next, c.datagrams);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiveBatches,
                         testing::Values(BatchCase{"NoneWaiting", 0, 8, {0}},
                                         BatchCase{"FewerThanTheSlots", 5, 8, {5, 0}},
                                         BatchCase{"AsManyAsTheSlots", 8, 8, {8, 0}},
                                         BatchCase{"MoreThanTheSlots", 40, 32, {32, 8, 0}},
                                         BatchCase{"MoreThanOneSystemBatch", 100, 100, {100, 0}}),
                         [](const auto& named) { return named.param.name; });

TEST(SendBatches, EachDatagramGoesToItsOwnPeerInOrder) {
  uint16_t port = 0, portA = 0, portB = 0;
  Socket sender = Bound(kLoopback, port);
  Socket a = Bound(kLoopback, portA);
  Socket b = Bound(kSecondLoopback, portB);
  std::vector<std::string> texts;
  std::vector<DatagramSlot> slots;
  // More than one system batch, alternating between the two peers.
  for (int i = 0; i < 70; ++i)
    texts.push_back("to " + std::to_string(i));
  for (int i = 0; i < 70; ++i) {
    DatagramSlot slot;
    slot.data = reinterpret_cast<uint8_t*>(texts[static_cast<std::size_t>(i)].data());
    slot.length = texts[static_cast<std::size_t>(i)].size();
    FillSockaddr(i % 2 == 0 ? kLoopback : kSecondLoopback, i % 2 == 0 ? portA : portB, slot.peer);
    slots.push_back(slot);
  }
  EXPECT_EQ(SendDatagrams(sender, slots.data(), slots.size()), 70u);
  for (int peer = 0; peer < 2; ++peer) {
    Socket& receiver = peer == 0 ? a : b;
    ASSERT_TRUE(Readable(receiver.Handle(), 5000));
    for (int i = peer; i < 70; i += 2) {
      char text[32];
      SocketAddress from;
      const int n = receiver.ReceiveFrom(text, sizeof text, from);
      ASSERT_GT(n, 0) << "peer " << peer << " missed datagram " << i;
      EXPECT_EQ(std::string(text, static_cast<std::size_t>(n)), "to " + std::to_string(i));
    }
    char extra[32];
    SocketAddress from;
    EXPECT_LT(receiver.ReceiveFrom(extra, sizeof extra, from), 0) << "a datagram too many";
  }
}

TEST(WakeUp, IsReadableOnceRungUntilCleared) {
  WakeUp wake;
  ASSERT_TRUE(wake.Valid());
  EXPECT_FALSE(Readable(wake.Handle(), 0));
  wake.Ring();
  wake.Ring();
  EXPECT_TRUE(Readable(wake.Handle(), 0));
  wake.Clear();
  EXPECT_FALSE(Readable(wake.Handle(), 0)) << "two rings need one clear";
  wake.Ring();
  EXPECT_TRUE(Readable(wake.Handle(), 0));
}

TEST(PollHandles, TellsEachHandleWhatItIsReadyForAndPassesOverNone) {
  uint16_t port = 0, otherPort = 0;
  Socket waiting = Bound(kLoopback, port);
  Socket idle = Bound(kLoopback, otherPort);
  Send(idle, port, "x");
  ASSERT_TRUE(Readable(waiting.Handle(), 5000));
  PollEntry entries[3] = {{waiting.Handle(), kPollRead, 0},
                          {-1, kPollRead, 0},
                          {idle.Handle(), kPollRead | kPollWrite, 0}};
  EXPECT_EQ(PollHandles(entries, 3, 0), 2);
  EXPECT_EQ(entries[0].ready, kPollRead);
  EXPECT_EQ(entries[1].ready, 0u);
  EXPECT_EQ(entries[2].ready, kPollWrite) << "a datagram socket with room to send";
}

// Ctrl-C during a run: counted, and the wake-up rung, so that a loop waiting for nothing turns.
void InterruptRingsTheWakeUp() {
  static std::atomic<int> count{0};
  CatchInterrupt(count);
  WakeUp wake;
  RingOnInterrupt(&wake);
  std::raise(SIGINT);
  const bool rung = Readable(wake.Handle(), 5000);
  RingOnInterrupt(nullptr);
  wake.Clear();
  std::raise(SIGTERM);
  const bool rungAfter = Readable(wake.Handle(), 0);
  std::fprintf(stderr, "count %d, rung %s, rung once cleared %s\n", count.load(),
               rung ? "yes" : "no", rungAfter ? "yes" : "no");
  std::exit(0);
}

TEST(RingOnInterruptDeathTest, CountsTheSignalAndRingsTheLoopUntilCleared) {
  EXPECT_EXIT(InterruptRingsTheWakeUp(), testing::ExitedWithCode(0),
              "count 2, rung yes, rung once cleared no\n");
}

}  // namespace
}  // namespace vrx::platform
