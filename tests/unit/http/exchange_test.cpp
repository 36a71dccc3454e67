// The exchange machine driven by scripts of events, as a poll loop would drive it: when the
// receive ends, why, and what it keeps.

#include "http/exchange.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/named_case.h"

namespace vrx::http {
namespace {

using test::PrintTo;

}  // namespace

void PrintTo(ReceiveEnd end, std::ostream* os) {
  static const char* const kNames[] = {"Closed", "Idle", "TimeLimit", "Full"};
  *os << kNames[static_cast<int>(end)];
}

namespace {

struct Step {
  enum Kind { Send, Receive, Time, Close } kind;
  uint32_t atMs = 0;
  std::string bytes;  // Send: how many of the request's bytes (their count); Receive: the bytes
  bool doneAfter = false;
};

Step SendAll(uint32_t at, bool done = false) {
  return {Step::Send, at, "*", done};
}
Step Recv(uint32_t at, std::string bytes, bool done = false) {
  return {Step::Receive, at, std::move(bytes), done};
}
Step At(uint32_t at, bool done = false) {
  return {Step::Time, at, "", done};
}
Step Close(bool done = true) {
  return {Step::Close, 0, "", done};
}

struct ScriptCase {
  const char* name;
  ExchangeLimits limits;
  int32_t capacity;
  std::vector<Step> steps;
  ReceiveEnd end;
  std::string kept;
};

constexpr uint32_t kNearWrap = 0xFFFFF000u;  // 4096 ms before the counter wraps

ExchangeLimits Limits(int idleMs, int totalMs, bool noIdleAfterStatusLine = false) {
  ExchangeLimits limits;
  limits.receiveIdleLimitMs = idleMs;
  limits.exchangeLimitMs = totalMs;
  limits.noIdleLimitAfterStatusLine = noIdleAfterStatusLine;
  return limits;
}

std::vector<ScriptCase> ScriptCases() {
  return {
      {"ClosedAfterTheAnswer",
       Limits(1000, 5000),
       100,
       {SendAll(0), Recv(10, "HTTP/1.1 200 OK\r\n"), Recv(20, "\r\nbody"), Close()},
       ReceiveEnd::Closed,
       "HTTP/1.1 200 OK\r\n\r\nbody"},
      {"ClosedBeforeAnything",
       Limits(1000, 5000),
       100,
       {SendAll(0), Close()},
       ReceiveEnd::Closed,
       ""},
      {"IdleFromTheRequest",
       Limits(1000, 5000),
       100,
       {SendAll(0), At(999), At(1000, true)},
       ReceiveEnd::Idle,
       ""},
      {"IdleCountsFromTheLastBytes",
       Limits(1000, 5000),
       100,
       {SendAll(0), Recv(900, "HT"), At(1899), Recv(1899, "TP"), At(2898), At(2899, true)},
       ReceiveEnd::Idle,
       "HTTP"},
      {"TimeLimitCutsASlowTrickle",
       Limits(1000, 2500),
       100,
       {SendAll(0), Recv(800, "a"), Recv(1600, "b"), Recv(2400, "c"), At(2499), At(2500, true)},
       ReceiveEnd::TimeLimit,
       "abc"},
      // Less time left than the idle limit: the receive's end is the time limit's.
      {"TimeLimitWhenItComesBeforeTheIdleLimit",
       Limits(1000, 1500),
       100,
       {SendAll(0), Recv(700, "a"), At(1499), At(1500, true)},
       ReceiveEnd::TimeLimit,
       "a"},
      {"IdleLimitEqualToTheTimeLeftIsIdle",
       Limits(1000, 1500),
       100,
       {SendAll(0), Recv(500, "a"), At(1500, true)},
       ReceiveEnd::Idle,
       "a"},
      {"BytesPastTheTimeLimitAreKept",
       Limits(1000, 1500),
       100,
       {SendAll(0), Recv(900, "a"), Recv(1600, "b", true)},
       ReceiveEnd::TimeLimit,
       "ab"},
      {"NoIdleLimitOnceTheStatusLineCame",
       Limits(1000, 5000, true),
       100,
       {SendAll(0), Recv(100, "HTTP/1.1 200 OK\r\n"), At(3000), At(4999), At(5000, true)},
       ReceiveEnd::TimeLimit,
       "HTTP/1.1 200 OK\r\n"},
      {"IdleLimitUntilTheStatusLineEnds",
       Limits(1000, 5000, true),
       100,
       {SendAll(0), Recv(100, "HTTP/1.1 200"), At(1100, true)},
       ReceiveEnd::Idle,
       "HTTP/1.1 200"},
      {"FullAtTheCapacity",
       Limits(1000, 5000),
       6,
       {SendAll(0), Recv(10, "HTTP/1.1", true)},
       ReceiveEnd::Full,
       "HTTP/1"},
      {"FullWhenTheLastByteFits",
       Limits(1000, 5000),
       4,
       {SendAll(0), Recv(10, "abc"), Recv(20, "d", true)},
       ReceiveEnd::Full,
       "abcd"},
      {"NoCapacityEndsAtOnce", Limits(1000, 5000), 0, {SendAll(0, true)}, ReceiveEnd::Full, ""},
      {"NothingCountsBeforeTheRequestIsOut",
       Limits(1000, 5000),
       100,
       {At(50000), Recv(50000, "early"), SendAll(60000), At(60999), At(61000, true)},
       ReceiveEnd::Idle,
       ""},
      {"AcrossTheCounterWrap",
       Limits(1000, 8000),
       100,
       {SendAll(kNearWrap), Recv(kNearWrap + 4000, "a"), At(kNearWrap + 4096 + 100),
        Recv(kNearWrap + 4096 + 200, "b"), At(kNearWrap + 4096 + 1199),
        At(kNearWrap + 4096 + 1200, true)},
       ReceiveEnd::Idle,
       "ab"},
      {"EventsAfterTheEndChangeNothing",
       Limits(1000, 5000),
       100,
       {SendAll(0), Recv(10, "a"), Close(), Recv(20, "b", true), At(9000, true)},
       ReceiveEnd::Closed,
       "a"},
  };
}

class ExchangeScript : public testing::TestWithParam<ScriptCase> {};

TEST_P(ExchangeScript, EndsWhenAndHowItShould) {
  const ScriptCase& c = GetParam();
  const std::string request = "GET /admin/advanced HTTP/1.1\r\nHost: 10.1.0.13\r\n\r\n";
  Exchange exchange(request, c.limits, c.capacity);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    switch (step.kind) {
      case Step::Send:
        EXPECT_EQ(exchange.Unsent(), request);
        exchange.Sent(exchange.Unsent().size(), step.atMs);
        break;
      case Step::Receive:
        exchange.Received(step.bytes, step.atMs);
        break;
      case Step::Time:
        exchange.TimePassed(step.atMs);
        break;
      case Step::Close:
        exchange.Closed();
        break;
    }
    ASSERT_EQ(exchange.Done(), step.doneAfter) << "after step " << i;
  }
  EXPECT_EQ(exchange.End(), c.end);
  const Response response = exchange.TakeResponse();
  EXPECT_EQ(response.Bytes(), c.kept);
  EXPECT_EQ(response.End(), c.end);
}

INSTANTIATE_TEST_SUITE_P(Table, ExchangeScript, testing::ValuesIn(ScriptCases()), test::RowName());

TEST(Exchange, ARequestSentInPiecesStartsTheReceiveWithItsLastPiece) {
  Exchange exchange("GET / HTTP/1.1\r\n\r\n", Limits(1000, 5000), 100);
  exchange.Sent(4, 0);
  EXPECT_TRUE(exchange.Sending());
  EXPECT_EQ(exchange.Unsent(), "/ HTTP/1.1\r\n\r\n");
  exchange.TimePassed(100000);  // no limit runs while sending
  EXPECT_FALSE(exchange.Done());
  exchange.Sent(exchange.Unsent().size(), 500);
  EXPECT_TRUE(exchange.Receiving());
  EXPECT_EQ(exchange.Unsent(), "");
  EXPECT_EQ(exchange.DeadlineMs(), 1500u);
  exchange.TimePassed(1499);
  EXPECT_FALSE(exchange.Done());
  exchange.TimePassed(1500);
  EXPECT_EQ(exchange.End(), ReceiveEnd::Idle);
}

// What a poll loop asks between events: how long it may wait, and how much it may read.
TEST(Exchange, TellsHowLongToWaitAndHowMuchToRead) {
  Exchange exchange("GET / HTTP/1.1\r\n\r\n", Limits(1000, 1800), 10);
  exchange.Sent(exchange.Unsent().size(), 100);
  EXPECT_EQ(exchange.WaitMs(100), 1000);
  EXPECT_EQ(exchange.WaitMs(400), 700);
  EXPECT_EQ(exchange.Room(), 10u);
  exchange.Received("abcd", 1000);
  // 900 ms of the exchange left, less than the idle limit.
  EXPECT_EQ(exchange.DeadlineMs(), 1900u);
  EXPECT_EQ(exchange.WaitMs(1000), 900);
  EXPECT_EQ(exchange.WaitMs(2500), 0);
  EXPECT_EQ(exchange.Room(), 6u);
  exchange.TimePassed(1900);
  EXPECT_EQ(exchange.End(), ReceiveEnd::TimeLimit);
  EXPECT_EQ(exchange.Room(), 0u);
  EXPECT_EQ(exchange.WaitMs(1900), 0);
}

TEST(Exchange, TheAnswerIsReadOnceItIsDone) {
  Exchange exchange("GET / HTTP/1.1\r\n\r\n", Limits(1000, 5000), 1000);
  exchange.Sent(exchange.Unsent().size(), 0);
  exchange.Received("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"vrx\", ", 5);
  exchange.Received("nonce=\"n1\"\r\n\r\n", 6);
  exchange.Closed();
  const Response response = exchange.TakeResponse();
  EXPECT_EQ(response.Class(), HttpClass::Challenge);
  ASSERT_TRUE(response.Challenge().has_value());
  EXPECT_EQ(response.Challenge()->nonce, "n1");
  EXPECT_EQ(response.End(), ReceiveEnd::Closed);
}

}  // namespace
}  // namespace vrx::http
