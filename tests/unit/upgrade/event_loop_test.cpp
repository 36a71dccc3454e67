// The event loop over real loopback sockets: handlers told what their socket is ready for,
// watches dropped or paused while a turn is handled, the timer queue in order and across the
// clock's wrap, and the way in for other threads and signal handlers.

#include "upgrade/event_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/net.h"
#include "support/step_clock.h"

namespace vrx::upgrade {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// A UDP socket on loopback, non-blocking, on a port the system picks.
platform::Socket BoundDatagramSocket(uint16_t& port) {
  platform::Socket socket = platform::Socket::Create(platform::Socket::Type::Datagram);
  platform::SocketAddress address;
  platform::FillSockaddr(kLoopback, 0, address);
  socket.Bind(address);
  socket.SetNonBlocking(true);
  uint32_t bound = 0;
  platform::UnpackSockaddr(socket.LocalAddress(), bound, port);
  return socket;
}

void SendTo(platform::Socket& from, uint16_t port, const std::string& text) {
  platform::SocketAddress to;
  platform::FillSockaddr(kLoopback, port, to);
  from.SendTo(text.data(), text.size(), to);
}

// Turns the loop until `done` holds, for at most 10 s of the machine's clock; false then.
template <typename Done>
bool TurnUntil(EventLoop& loop, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    loop.RunOnce(100);
  }
  return true;
}

class EventLoopSockets : public testing::Test {
 protected:
  EventLoopSockets() {
    a_ = BoundDatagramSocket(portA_);
    b_ = BoundDatagramSocket(portB_);
    sender_ = BoundDatagramSocket(senderPort_);
  }
  platform::Socket a_, b_, sender_;
  uint16_t portA_ = 0, portB_ = 0, senderPort_ = 0;
};

TEST_F(EventLoopSockets, AHandlerIsToldItsSocketIsReadableAndReadsTheDatagram) {
  EventLoop loop(platform::SystemClock());
  std::vector<std::string> got;
  loop.Watch(a_, platform::kPollRead, [&](unsigned ready) {
    EXPECT_EQ(ready, platform::kPollRead);
    char text[64];
    platform::SocketAddress from;
    const int n = a_.ReceiveFrom(text, sizeof text, from);
    if (n > 0)
      got.emplace_back(text, static_cast<std::size_t>(n));
  });
  SendTo(sender_, portA_, "first");
  SendTo(sender_, portA_, "second");
  ASSERT_TRUE(TurnUntil(loop, [&] { return got.size() == 2; })) << "got " << got.size();
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

// What a handler of the first ready socket does to the second's watch in the same turn.
struct DropCase {
  std::string name;
  bool unwatch;  // true: dropped; false: paused
};

class EventLoopDrops : public EventLoopSockets, public testing::WithParamInterface<DropCase> {};

TEST_P(EventLoopDrops, ASocketFoundReadyIsNotHandledOnceItsWatchIsDroppedOrPaused) {
  EventLoop loop(platform::SystemClock());
  int aCalls = 0;
  int bCalls = 0;
  EventLoop::WatchId watchB = 0;
  // A is watched first, so its handler runs first in a turn where both are ready.
  loop.Watch(a_, platform::kPollRead, [&](unsigned) {
    ++aCalls;
    char sink[16];
    platform::SocketAddress from;
    a_.ReceiveFrom(sink, sizeof sink, from);
    if (GetParam().unwatch)
      loop.Unwatch(watchB);
    else
      loop.Change(watchB, 0);
  });
  watchB = loop.Watch(b_, platform::kPollRead, [&](unsigned) { ++bCalls; });
  // Both ready before the turn begins: B's datagram is sent first, A's is waited for.
  SendTo(sender_, portB_, "b");
  SendTo(sender_, portA_, "a");
  ASSERT_TRUE(TurnUntil(loop, [&] { return aCalls == 1; }));
  EXPECT_EQ(bCalls, 0);
  loop.RunOnce(0);
  EXPECT_EQ(bCalls, 0) << "the datagram still waits on B";
  if (!GetParam().unwatch) {
    loop.Change(watchB, platform::kPollRead);
    ASSERT_TRUE(TurnUntil(loop, [&] { return bCalls > 0; }));
  } else {
    EXPECT_EQ(loop.Watches(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EventLoopDrops,
                         testing::Values(DropCase{"Unwatched", true}, DropCase{"Paused", false}),
                         [](const auto& named) { return named.param.name; });

TEST_F(EventLoopSockets, AHandlerMayDropItsOwnWatch) {
  EventLoop loop(platform::SystemClock());
  int calls = 0;
  EventLoop::WatchId self = 0;
  self = loop.Watch(a_, platform::kPollRead, [&](unsigned) {
    ++calls;
    loop.Unwatch(self);
  });
  SendTo(sender_, portA_, "x");
  ASSERT_TRUE(TurnUntil(loop, [&] { return calls == 1; }));
  // The datagram was never read: a watch still there would be called on every turn.
  for (int i = 0; i < 3; ++i)
    loop.RunOnce(0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(loop.Watches(), 0u);
}

// The timer queue on a clock that moves only when the test says so.
struct TimerCase {
  std::string name;
  uint32_t start;                // the clock when the timers are made
  std::vector<uint32_t> delays;  // timer i runs `delays[i]` after start
  std::vector<uint32_t> cancel;  // indexes cancelled before the clock moves
  uint32_t advance;              // how far the clock then moves
  std::vector<int> expected;     // the indexes that ran, in the order they ran
};

class EventLoopTimers : public testing::TestWithParam<TimerCase> {};

TEST_P(EventLoopTimers, RunWhenDueInTheOrderOfTheirTimes) {
  const TimerCase& c = GetParam();
  test::StepClock clock(c.start);
  EventLoop loop(clock, false);
  std::vector<int> ran;
  std::vector<EventLoop::TimerId> ids;
  for (std::size_t i = 0; i < c.delays.size(); ++i) {
    ids.push_back(
        loop.At(c.start + c.delays[i], [&ran, i] { ran.push_back(static_cast<int>(i)); }));
  }
  for (uint32_t i : c.cancel)
    loop.Cancel(ids[i]);
  loop.RunOnce(0);
  const bool dueAtOnce = std::find(c.delays.begin(), c.delays.end(), 0u) != c.delays.end();
  if (!dueAtOnce) {
    EXPECT_TRUE(ran.empty()) << "a timer ran before its time";
  }
  clock.Sleep(c.advance);
  loop.RunOnce(0);
  EXPECT_EQ(ran, c.expected);
  EXPECT_EQ(loop.Timers(), c.delays.size() - c.cancel.size() - c.expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventLoopTimers,
    testing::Values(TimerCase{"ByTimeNotByMaking", 1000, {30, 10, 20}, {}, 30, {1, 2, 0}},
                    TimerCase{"SameTimeInTheOrderMade", 1000, {10, 10, 10}, {}, 10, {0, 1, 2}},
                    TimerCase{"LaterOnesWait", 1000, {10, 50}, {}, 20, {0}},
                    TimerCase{"CancelledNeverRuns", 1000, {10, 20}, {0}, 30, {1}},
                    // Made just below the wrap, due just after it: neither early nor lost.
                    TimerCase{"AcrossTheWrap", 0xFFFFFF00u, {0x80, 0x180}, {}, 0x110, {0}},
                    TimerCase{"AcrossTheWrapBoth", 0xFFFFFF00u, {0x180, 0x80}, {}, 0x200, {1, 0}}),
    [](const auto& named) { return named.param.name; });

TEST(EventLoop, ATimeMoreThanHalfTheClockBehindIsPastAndRunsAtOnce) {
  test::StepClock clock(0x90000000u);
  EventLoop loop(clock, false);
  int ran = 0;
  loop.At(0x90000000u - 0x7FFFFFFFu, [&] { ++ran; });
  loop.RunOnce(0);
  EXPECT_EQ(ran, 1);
}

TEST(EventLoop, ATimerMadeByATimerDueAtOnceWaitsForTheNextTurn) {
  test::StepClock clock(500);
  EventLoop loop(clock, false);
  int inner = 0;
  loop.After(0, [&] { loop.After(0, [&] { ++inner; }); });
  EXPECT_EQ(loop.RunOnce(0), 1);
  EXPECT_EQ(inner, 0);
  EXPECT_EQ(loop.RunOnce(0), 1);
  EXPECT_EQ(inner, 1);
}

TEST(EventLoop, ATimerCancelledByOneDueInTheSameTurnDoesNotRun) {
  test::StepClock clock(0);
  EventLoop loop(clock, false);
  bool secondRan = false;
  EventLoop::TimerId second = 0;
  loop.At(10, [&] { loop.Cancel(second); });
  second = loop.At(10, [&] { secondRan = true; });
  clock.Sleep(10);
  loop.RunOnce(0);
  EXPECT_FALSE(secondRan);
  EXPECT_EQ(loop.Timers(), 0u);
}

// Runs `loop.Run()` on a thread; the test's way out when the loop never wakes is a datagram to
// a socket the loop watches, so that a broken wake-up fails the test instead of hanging it.
class LoopThread {
 public:
  explicit LoopThread(EventLoop& loop) : loop_(loop) {
    socket_ = BoundDatagramSocket(port_);
    sender_ = BoundDatagramSocket(senderPort_);
    loop_.Watch(socket_, platform::kPollRead, [this](unsigned) {
      char sink[16];
      platform::SocketAddress from;
      socket_.ReceiveFrom(sink, sizeof sink, from);
      loop_.Quit();
    });
    thread_ = std::thread([this] {
      loop_.Run();
      ended_.set_value();
    });
  }
  // Waits up to 10 s for Run to return; false (and the loop pushed out) when it did not.
  bool Ended() {
    if (ended_future_.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
      return true;
    SendTo(sender_, port_, "out");
    return false;
  }
  ~LoopThread() { thread_.join(); }

 private:
  EventLoop& loop_;
  platform::Socket socket_, sender_;
  uint16_t port_ = 0, senderPort_ = 0;
  std::promise<void> ended_;
  std::future<void> ended_future_ = ended_.get_future();
  std::thread thread_;
};

TEST(EventLoop, ATaskPostedFromAnotherThreadWakesALoopWaitingWithoutLimitAndRunsOnIt) {
  EventLoop loop(platform::SystemClock());
  ASSERT_TRUE(loop.Valid());
  std::thread::id ranOn;
  {
    LoopThread running(loop);
    loop.Post([&] {
      ranOn = std::this_thread::get_id();
      loop.Quit();
    });
    ASSERT_TRUE(running.Ended()) << "the posted task did not wake the loop";
  }
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_NE(ranOn, std::thread::id());
}

TEST(EventLoop, WithNothingDueItTakesNoTurnUntilItsTimer) {
  EventLoop loop(platform::SystemClock());
  uint64_t turnsAtTimer = 0;
  {
    LoopThread running(loop);
    // A timer some way ahead, made on the loop's thread; until it runs nothing is due.
    loop.Post([&] {
      loop.After(100, [&] {
        turnsAtTimer = loop.Turns();
        loop.Quit();
      });
    });
    ASSERT_TRUE(running.Ended());
  }
  // The turn of the post and the turn of the timer (a loop on a 10 ms tick would take 10).
  EXPECT_LE(turnsAtTimer, 3u);
  EXPECT_GE(turnsAtTimer, 2u);
}

EventLoop* g_signalledLoop = nullptr;

extern "C" void RingFromSignal(int) {
  g_signalledLoop->WakeUpHandle().Ring();
}

TEST(EventLoop, ASignalHandlerRingingTheWakeUpMakesAWaitingLoopTurn) {
  EventLoop loop(platform::SystemClock());
  g_signalledLoop = &loop;
  auto before = std::signal(SIGUSR1, RingFromSignal);
  std::promise<uint64_t> idle;
  std::future<uint64_t> idleTurn = idle.get_future();
  uint64_t turnAfterRing = 0;
  {
    LoopThread running(loop);
    // The turn that runs this is the last one until something wakes the loop.
    loop.Post([&] { idle.set_value(loop.Turns()); });
    ASSERT_EQ(idleTurn.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const uint64_t last = idleTurn.get();
    std::raise(SIGUSR1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (loop.Turns() == last && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    turnAfterRing = loop.Turns();
    EXPECT_GT(turnAfterRing, last) << "the ring did not make the loop turn";
    loop.Quit();
    ASSERT_TRUE(running.Ended());
  }
  std::signal(SIGUSR1, before);
}

}  // namespace
}  // namespace vrx::upgrade
