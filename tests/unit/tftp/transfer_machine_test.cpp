#include "tftp/transfer_machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/named_case.h"

namespace vrx::tftp {
namespace {

// What happens to the machine, in order. Time stands still unless an event moves it.
struct Event {
  enum Kind {
    Ack,          // ACK with `value` as block number
    AckEachSent,  // ACK every packet as it is sent, until the transfer stops or `value` ACKs
    Error,        // an ERROR packet from the peer
    Empty,        // a zero-length datagram from the peer
    Short,        // a 3-byte datagram from the peer
    Foreign,      // `value` datagrams from another address or port, all at once
    Wait,         // `value` ms of silence, the loop looking every millisecond
    Jump,         // `value` ms of silence, then one look (a late loop)
  };
  Kind kind;
  uint32_t value = 1;
};

struct Case {
  std::string name;
  uint32_t totalSize;
  std::vector<Event> events;
  TransferStatus status;
  uint32_t oacks;        // OACKs sent, the first included
  uint32_t dataPackets;  // DATA packets sent, repeats included
  uint32_t lastBlock;    // block counter of the last DATA sent (0: none)
  uint32_t lastPayload;  // its payload size
  uint32_t bytesAcknowledged;
  uint32_t startMs = 0;  // the clock at the start
};

struct Observed {
  uint32_t oacks = 0, dataPackets = 0, lastBlock = 0, lastPayload = 0;
  uint32_t lastOffset = 0;
  std::vector<std::pair<uint32_t, uint32_t>> progress;  // (block, bytes) at each change
};

class TransferTable : public testing::TestWithParam<Case> {};

TEST_P(TransferTable, SendsCountsAndEnds) {
  const Case& c = GetParam();
  std::vector<uint8_t> image(c.totalSize);
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<uint8_t>(i % 251);
  TransferMachine machine(image.data(), c.totalSize);
  Observed run;
  uint32_t now = c.startMs;
  uint32_t lastSentWireBlock = 0;  // what an ideal peer would acknowledge next
  auto take = [&](const TransferOutput& out) {
    if (out.send == TransferOutput::Send::Oack) {
      ++run.oacks;
      lastSentWireBlock = 0;
    } else if (out.send == TransferOutput::Send::Data) {
      ++run.dataPackets;
      run.lastBlock = out.block;
      run.lastPayload = out.payloadSize;
      run.lastOffset = static_cast<uint32_t>(out.payload - image.data());
      lastSentWireBlock = out.block & 0xFFFFu;
    }
    if (out.progressChanged)
      run.progress.emplace_back(machine.Block(), machine.BytesAcknowledged());
  };
  auto ack = [&](uint32_t block) {
    uint8_t a[4] = {0, 4, static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)};
    take(machine.OnPeerDatagram(now, a, sizeof a));
  };
  take(machine.Start(now));
  for (const Event& e : c.events) {
    // Ack, Error, Empty, Short and Jump happen once; `value` is then not a count.
    const bool once = e.kind == Event::Ack || e.kind == Event::Error || e.kind == Event::Empty ||
                      e.kind == Event::Short || e.kind == Event::Jump;
    const uint32_t times = once ? 1 : e.value;
    for (uint32_t i = 0; i < times && machine.Status() == TransferStatus::Running; ++i) {
      switch (e.kind) {
        case Event::Ack:
          ack(e.value);
          break;
        case Event::AckEachSent:
          ack(lastSentWireBlock);
          break;
        case Event::Error: {
          uint8_t err[] = {0, 5, 0, 0, 'x', 0};
          take(machine.OnPeerDatagram(now, err, sizeof err));
          break;
        }
        case Event::Empty:
          take(machine.OnPeerDatagram(now, image.data(), 0));
          break;
        case Event::Short: {
          uint8_t s[] = {0, 4, 0};
          take(machine.OnPeerDatagram(now, s, sizeof s));
          break;
        }
        case Event::Foreign:
          take(machine.OnForeignDatagram(now));
          break;
        case Event::Wait:
          ++now;
          take(machine.OnTimePassed(now));
          break;
        case Event::Jump:
          now += e.value;
          take(machine.OnTimePassed(now));
          break;
      }
    }
  }
  EXPECT_EQ(machine.Status(), c.status);
  EXPECT_EQ(run.oacks, c.oacks);
  EXPECT_EQ(run.dataPackets, c.dataPackets);
  EXPECT_EQ(run.lastBlock, c.lastBlock);
  EXPECT_EQ(run.lastPayload, c.lastPayload);
  if (run.lastBlock > 0) {
    EXPECT_EQ(run.lastOffset, (run.lastBlock - 1) * 512);
  }
  EXPECT_EQ(machine.BytesAcknowledged(), c.bytesAcknowledged);
  // Progress moves by one block per matching ACK and the bytes by the block acknowledged.
  for (std::size_t i = 0; i < run.progress.size(); ++i) {
    EXPECT_EQ(run.progress[i].first, i + 1);
    uint32_t bytes =
        static_cast<uint32_t>(i) * 512 < c.totalSize ? static_cast<uint32_t>(i) * 512 : c.totalSize;
    EXPECT_EQ(run.progress[i].second, bytes) << "at change " << i;
  }
  if (c.status == TransferStatus::Completed) {
    EXPECT_EQ(run.progress.size(), c.totalSize / 512 + 2);
    EXPECT_EQ(machine.Block(), machine.BlockCount() + 1);
  }
}

constexpr auto kCompleted = TransferStatus::Completed;
constexpr auto kRunning = TransferStatus::Running;
constexpr auto kFailed = TransferStatus::Failed;
constexpr auto kUnconfirmed = TransferStatus::LastBlockUnconfirmed;
constexpr uint32_t kEveryAck = 100000;

INSTANTIATE_TEST_SUITE_P(
    Transfers, TransferTable,
    testing::Values(
        Case{"SizeZeroSendsOneEmptyBlock",
             0,
             {{Event::AckEachSent, kEveryAck}},
             kCompleted,
             1,
             1,
             1,
             0,
             0},
        Case{"Size512EndsWithEmptyBlock",
             512,
             {{Event::AckEachSent, kEveryAck}},
             kCompleted,
             1,
             2,
             2,
             0,
             512},
        Case{"Size513EndsWithOneByte",
             513,
             {{Event::AckEachSent, kEveryAck}},
             kCompleted,
             1,
             2,
             2,
             1,
             513},
        Case{"StandInImageLastBlock1388Of479",
             710623,
             {{Event::AckEachSent, kEveryAck}},
             kCompleted,
             1,
             1388,
             1388,
             479,
             710623},
        Case{"NinetyNineMsResendNothing", 2000, {{Event::Wait, 99}}, kRunning, 1, 0, 0, 0, 0},
        Case{"HundredMsResendTheOack", 2000, {{Event::Wait, 100}}, kRunning, 2, 0, 0, 0, 0},
        // Nothing but a matching ACK postpones the resend 100 ms after the last one.
        Case{"RepeatedAckDoesNotPostpone",
             2000,
             {{Event::Ack, 0}, {Event::Wait, 60}, {Event::Ack, 0}, {Event::Wait, 40}},
             kRunning,
             1,
             2,
             1,
             512,
             0},
        Case{"EarlyAckDoesNotPostpone",
             2000,
             {{Event::Ack, 0}, {Event::Wait, 60}, {Event::Ack, 2}, {Event::Wait, 40}},
             kRunning,
             1,
             2,
             1,
             512,
             0},
        Case{"ErrorDoesNotPostpone",
             2000,
             {{Event::Ack, 0}, {Event::Wait, 60}, {Event::Error}, {Event::Wait, 40}},
             kRunning,
             1,
             2,
             1,
             512,
             0},
        Case{"EmptyDatagramDoesNotPostpone",
             2000,
             {{Event::Ack, 0}, {Event::Wait, 60}, {Event::Empty}, {Event::Wait, 40}},
             kRunning,
             1,
             2,
             1,
             512,
             0},
        Case{"ShortDatagramDoesNotPostpone",
             2000,
             {{Event::Ack, 0}, {Event::Wait, 60}, {Event::Short}, {Event::Wait, 40}},
             kRunning,
             1,
             2,
             1,
             512,
             0},
        Case{"ForeignDatagramDoesNotPostpone",
             2000,
             {{Event::Ack, 0}, {Event::Wait, 60}, {Event::Foreign, 1}, {Event::Wait, 40}},
             kRunning,
             1,
             2,
             1,
             512,
             0},
        // ...and no number of datagrams at one instant hurries it.
        Case{"FloodDoesNotHurryTheResend",
             2000,
             {{Event::Ack, 0},
              {Event::Wait, 99},
              {Event::Foreign, 100000},
              {Event::Empty},
              {Event::Error}},
             kRunning,
             1,
             1,
             1,
             512,
             0},
        Case{"FloodDoesNotHurryTheFailure",
             2000,
             {{Event::Wait, 2999}, {Event::Foreign, 100000}},
             kRunning,
             30,
             0,
             0,
             0,
             0},
        Case{"ErrorDoesNotEndTheTransfer",
             1000,
             {{Event::Ack, 0}, {Event::Error}, {Event::AckEachSent, kEveryAck}},
             kCompleted,
             1,
             2,
             2,
             488,
             1000},
        Case{"OackNeverAcknowledgedGoesOut30Times",
             2000,
             {{Event::Wait, 5000}},
             kFailed,
             30,
             0,
             0,
             0,
             0},
        Case{"FailsOnlyAt3000Ms", 2000, {{Event::Wait, 2999}}, kRunning, 30, 0, 0, 0, 0},
        // A late look resends once for all the periods it missed; the failure is not late.
        Case{"LateLookResendsOnce",
             2000,
             {{Event::Ack, 0}, {Event::Jump, 450}},
             kRunning,
             1,
             2,
             1,
             512,
             0},
        Case{"LateLookFailsAtTheDeadline",
             2000,
             {{Event::Ack, 0}, {Event::Jump, 450}, {Event::Jump, 2549}, {Event::Jump, 1}},
             kFailed,
             1,
             3,
             1,
             512,
             0},
        // A matching ACK restarts the periods: 29 resends, progress, 29 resends again.
        Case{"MatchingAckRestartsThePeriods",
             2000,
             {{Event::Wait, 2999}, {Event::Ack, 0}, {Event::Wait, 2999}},
             kRunning,
             30,
             30,
             1,
             512,
             0},
        Case{"SilentAfterDataFails",
             2000,
             {{Event::Ack, 0}, {Event::Wait, 5000}},
             kFailed,
             1,
             30,
             1,
             512,
             0},
        // The millisecond counter wraps at 2^32 during the transfer.
        Case{"AcrossTheClockWrap",
             2000,
             {{Event::Ack, 0}, {Event::Wait, 2999}},
             kRunning,
             1,
             30,
             1,
             512,
             0,
             0xFFFFFFFFu - 1000},
        Case{"FailsAcrossTheClockWrap",
             2000,
             {{Event::Ack, 0}, {Event::Wait, 3000}},
             kFailed,
             1,
             30,
             1,
             512,
             0,
             0xFFFFFFFFu - 1000},
        // Block count 65535: the largest image that can complete.
        Case{"LargestCompletableImage",
             33553919,
             {{Event::AckEachSent, kEveryAck}},
             kCompleted,
             1,
             65535,
             65535,
             511,
             33553919},
        // Every block but the last acknowledged, the last one sent: its ACK may be what was lost.
        Case{"SilentAfterTheLastBlockLeavesItUnconfirmed",
             1000,
             {{Event::Ack, 0}, {Event::Ack, 1}, {Event::Wait, 5000}},
             kUnconfirmed,
             1,
             31,
             2,
             488,
             512},
        Case{"UnconfirmedOnlyAtTheThirtiethPeriod",
             1000,
             {{Event::Ack, 0}, {Event::Ack, 1}, {Event::Wait, 2999}},
             kRunning,
             1,
             31,
             2,
             488,
             512},
        Case{"OneBlockImageUnconfirmedAfterAckZero",
             300,
             {{Event::Ack, 0}, {Event::Wait, 5000}},
             kUnconfirmed,
             1,
             30,
             1,
             300,
             0},
        Case{"EarlyAckAtTheLastBlockLeavesItUnconfirmed",
             1000,
             {{Event::Ack, 0}, {Event::Ack, 1}, {Event::Ack, 3}, {Event::Wait, 5000}},
             kUnconfirmed,
             1,
             31,
             2,
             488,
             512},
        // The ACK of the block before the last, again: the device asks for the last block.
        Case{"AckBeforeTheLastRepeatedFails",
             1000,
             {{Event::Ack, 0}, {Event::Ack, 1}, {Event::Ack, 1}, {Event::Wait, 5000}},
             kFailed,
             1,
             31,
             2,
             488,
             512},
        Case{"OneBlockImageAckZeroRepeatedFails",
             300,
             {{Event::Ack, 0}, {Event::Ack, 0}, {Event::Wait, 5000}},
             kFailed,
             1,
             30,
             1,
             300,
             0},
        // A repeat of an older block says nothing about the last one.
        Case{"OlderAckRepeatedLeavesItUnconfirmed",
             1500,
             {{Event::Ack, 0},
              {Event::Ack, 1},
              {Event::Ack, 2},
              {Event::Ack, 1},
              {Event::Wait, 5000}},
             kUnconfirmed,
             1,
             32,
             3,
             476,
             1024},
        // Block count 65536: the ACK of block 65536 reads 0 and never matches the counter;
        // past 65535 blocks the numbers repeat, so the last block is not taken as unconfirmed.
        Case{"BlockCountAbove65535Fails",
             33553920,
             {{Event::AckEachSent, kEveryAck}, {Event::Wait, 5000}},
             kFailed,
             1,
             65536 + 29,
             65536,
             0,
             33553920}),
    vrx::test::RowName());

TEST(TransferMachine, BlockCountAndLastBlockSize) {
  struct Sizes {
    uint32_t total, count, last;
  };
  for (const Sizes& s : std::vector<Sizes>{
           {0, 1, 0}, {1, 1, 1}, {511, 1, 511}, {512, 2, 0}, {1024, 3, 0}, {710623, 1388, 479}}) {
    TransferMachine machine(nullptr, s.total);
    EXPECT_EQ(machine.BlockCount(), s.count) << s.total;
    EXPECT_EQ(machine.LastBlockSize(), s.last) << s.total;
  }
}

// The loop waits for a datagram no longer than the machine asks: up to the end of the period.
TEST(TransferMachine, TimeToNextPeriodCountsFromTheLastMatchingAck) {
  std::vector<uint8_t> image(2000);
  TransferMachine machine(image.data(), 2000);
  machine.Start(1000);
  EXPECT_EQ(machine.TimeToNextPeriod(1000), 100u);
  EXPECT_EQ(machine.TimeToNextPeriod(1099), 1u);
  EXPECT_EQ(machine.TimeToNextPeriod(1100), 0u);
  machine.OnTimePassed(1130);  // resends; the next period ends at 1200
  EXPECT_EQ(machine.TimeToNextPeriod(1130), 70u);
  uint8_t ack0[] = {0, 4, 0, 0};
  machine.OnPeerDatagram(1150, ack0, sizeof ack0);
  EXPECT_EQ(machine.TimeToNextPeriod(1150), 100u);
  machine.OnForeignDatagram(1190);
  EXPECT_EQ(machine.TimeToNextPeriod(1190), 60u);
}

// Told to, the machine ends on the peer's ERROR at once and keeps its code and text; an ERROR
// too short to carry a code, or any other datagram, changes nothing.
TEST(TransferMachine, EndsOnThePeersErrorWhenToldTo) {
  std::vector<uint8_t> image(2000);
  struct ErrorCase {
    std::vector<uint8_t> datagram;
    TransferStatus status;
    uint16_t code;
    std::string text;
  };
  const ErrorCase cases[] = {
      {{0, 5, 0, 3, 'd', 'i', 's', 'k', ' ', 'f', 'u', 'l', 'l', 0},
       TransferStatus::Failed,
       3,
       "disk full"},
      {{0, 5, 0, 0, 'n', 'o', ' ', 'N', 'U', 'L'}, TransferStatus::Failed, 0, "no NUL"},
      {{0, 5, 1, 2}, TransferStatus::Failed, 258, ""},
      {{0, 5, 0}, TransferStatus::Running, 0, ""},
      {{0, 4, 0, 7}, TransferStatus::Running, 0, ""},
  };
  for (const ErrorCase& c : cases) {
    TransferMachine machine(image.data(), 2000);
    machine.SetEndOnPeerError(true);
    machine.Start(0);
    uint8_t ack0[] = {0, 4, 0, 0};
    machine.OnPeerDatagram(10, ack0, sizeof ack0);
    TransferOutput out = machine.OnPeerDatagram(20, c.datagram.data(), c.datagram.size());
    EXPECT_EQ(out.status, c.status) << c.text;
    EXPECT_EQ(out.send, TransferOutput::Send::Nothing) << c.text;
    EXPECT_EQ(machine.EndedByPeerError(), c.status == TransferStatus::Failed) << c.text;
    EXPECT_EQ(machine.PeerErrorCode(), c.code);
    EXPECT_EQ(machine.PeerErrorText(), c.text);
    EXPECT_EQ(machine.BytesAcknowledged(), 0u);
  }
}

}  // namespace
}  // namespace vrx::tftp

namespace vrx::tftp {
namespace {

// Adaptive timing on a scripted clock. Each step is "look T" (nothing came; the clock reads T)
// or "ack T N" (the peer's ACK of block N at T), and what the machine answered: "O" (the OACK),
// "D<n>" (DATA block n), "-" (nothing) or the end state ("unconfirmed", "failed"), then the
// resend timeout in use and the one computed from the round trips: "D1 200/100".
struct TimingCase {
  std::string name;
  uint32_t totalSize;
  std::vector<std::string> script;
  uint32_t giveUpMs = 30000;
  uint32_t lastBlockWaitMs = 3000;
};

class AdaptiveTiming : public testing::TestWithParam<TimingCase> {};

TEST_P(AdaptiveTiming, FollowsTheRoundTripBacksOffAndEnds) {
  const TimingCase& c = GetParam();
  std::vector<uint8_t> image(c.totalSize);
  TransferMachine machine(image.data(), c.totalSize);
  machine.SetTiming(
      {.adaptive = true, .giveUpMs = c.giveUpMs, .lastBlockWaitMs = c.lastBlockWaitMs});
  ASSERT_EQ(machine.Start(0).send, TransferOutput::Send::Oack);
  for (const std::string& step : c.script) {
    const std::size_t arrow = step.find(" => ");
    ASSERT_NE(arrow, std::string::npos) << step;
    std::istringstream in(step.substr(0, arrow));
    std::string verb;
    uint32_t at = 0;
    in >> verb >> at;
    TransferOutput out;
    if (verb == "ack") {
      uint32_t block = 0;
      in >> block;
      uint8_t ack[4] = {0, 4, static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)};
      out = machine.OnPeerDatagram(at, ack, sizeof ack);
    } else {
      ASSERT_EQ(verb, "look") << step;
      out = machine.OnTimePassed(at);
    }
    std::string seen = out.status == TransferStatus::LastBlockUnconfirmed ? "unconfirmed"
                       : out.status == TransferStatus::Failed             ? "failed"
                       : out.status == TransferStatus::Completed          ? "completed"
                       : out.send == TransferOutput::Send::Oack           ? "O"
                       : out.send == TransferOutput::Send::Data ? "D" + std::to_string(out.block)
                                                                : "-";
    if (out.status == TransferStatus::Running)
      seen += " " + std::to_string(machine.ResendTimeout()) + "/" +
              std::to_string(machine.ComputedResendTimeout());
    EXPECT_EQ(seen, step.substr(arrow + 4)) << "at step '" << step.substr(0, arrow) << "'";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, AdaptiveTiming,
    testing::Values(
        // Before any round trip is known: 100 ms, then each resend of the packet doubles it.
        TimingCase{"DoublesFrom100MsUpToOneSecond",
                   2000,
                   {"look 99 => - 100/100", "look 100 => O 200/100", "look 299 => - 200/100",
                    "look 300 => O 400/100", "look 700 => O 800/100", "look 1500 => O 1000/100",
                    "look 2499 => - 1000/100", "look 2500 => O 1000/100"}},
        // The OACK's ACK 0 is the first sample: 40 ms gives 40 + 4 * 20.
        TimingCase{"FirstSampleFromTheOack",
                   2000,
                   {"ack 40 0 => D1 120/120", "look 159 => - 120/120", "look 160 => D1 240/120"}},
        // Second sample 60 ms: variation 3/4 * 20 + 1/4 * 20, mean 7/8 * 40 + 1/8 * 60.
        TimingCase{
            "LaterSamplesAreSmoothed", 2000, {"ack 40 0 => D1 120/120", "ack 100 1 => D2 123/123"}},
        // Karn's rule: the ACK of a packet sent twice gives no sample and keeps the doubled
        // timeout; the next packet's ACK, sent once, gives a sample and the computed value.
        TimingCase{"NoSampleFromAPacketSentAgain",
                   2000,
                   {"ack 40 0 => D1 120/120", "look 160 => D1 240/120", "ack 390 1 => D2 240/120",
                    "ack 420 2 => D3 109/109"}},
        TimingCase{
            "AResentOackGivesNoSample", 2000, {"look 100 => O 200/100", "ack 150 0 => D1 200/100"}},
        // A round trip of 300 ms, longer than the first timeout: the OACK goes out three times,
        // its ACK keeps the backed-off 400 ms, so block 1 goes out once and gives the first
        // sample (300 + 4 * 150), block 2 the second (300 + 4 * 112.5). Brought back to 100 ms
        // instead, every block went out two or three times and no sample ever came.
        TimingCase{"RoundTripAboveTheFirstTimeoutIsLearnt",
                   2000,
                   {"look 100 => O 200/100", "look 300 => O 400/100", "ack 310 0 => D1 400/100",
                    "look 609 => - 400/100", "ack 610 1 => D2 900/900", "look 1509 => - 900/900",
                    "ack 910 2 => D3 750/750"}},
        // Kept within 100 ms .. 1 s.
        // Samples stay below the timeout in use (Karn), but their spread can reach the bound.
        TimingCase{"ClampedToOneSecond",
                   2000,
                   {"ack 90 0 => D1 270/270", "ack 350 1 => D2 416/416", "ack 750 2 => D3 665/665",
                    "ack 1400 3 => D4 1000/1000"}},
        TimingCase{"ClampedTo100Ms", 2000, {"ack 5 0 => D1 100/100"}},
        // No matching ACK for the give-up time: failed, not a moment before.
        TimingCase{"GivesUpAfterTheTransferTimeout",
                   2000,
                   {"ack 40 0 => D1 120/120", "look 5039 => D1 240/120", "look 5040 => failed"},
                   5000},
        TimingCase{"RepeatedAcksDoNotPostponeTheEnd",
                   2000,
                   {"ack 40 0 => D1 120/120", "ack 3000 0 => D1 240/120", "look 5040 => failed"},
                   5000},
        // The last block: unconfirmed 3 s after it first went out, resent meanwhile.
        TimingCase{
            "LastBlockUnconfirmedAfterThreeSeconds",
            1000,
            {"ack 40 0 => D1 120/120", "ack 80 1 => D2 100/100", "look 200 => D2 200/100",
             "look 440 => D2 400/100", "look 3079 => D2 800/100", "look 3080 => unconfirmed"}},
        // ... but not when the device asked again for it: the transfer timeout ends it.
        TimingCase{"LastBlockAskedForAgainRunsToTheTransferTimeout",
                   1000,
                   {"ack 40 0 => D1 120/120", "ack 80 1 => D2 100/100", "ack 150 1 => - 100/100",
                    "look 3080 => D2 200/100", "look 10079 => D2 400/100", "look 10080 => failed"},
                   10000},
        TimingCase{
            "LastBlockAcknowledgedCompletes",
            1000,
            {"ack 40 0 => D1 120/120", "ack 80 1 => D2 100/100", "ack 2900 2 => completed"}}),
    vrx::test::RowName());

// The loop waits no longer than the nearest of the resend, the give-up and the last-block end.
TEST(AdaptiveTimingWait, TimeToNextPeriodIsTheNearestDeadline) {
  std::vector<uint8_t> image(1000);
  TransferMachine machine(image.data(), 1000);
  machine.SetTiming({.adaptive = true, .giveUpMs = 5000, .lastBlockWaitMs = 3000});
  machine.Start(0);
  EXPECT_EQ(machine.TimeToNextPeriod(0), 100u);
  EXPECT_EQ(machine.TimeToNextPeriod(60), 40u);
  uint8_t ack0[] = {0, 4, 0, 0}, ack1[] = {0, 4, 0, 1};
  machine.OnPeerDatagram(40, ack0, sizeof ack0);  // computed 120 ms
  EXPECT_EQ(machine.TimeToNextPeriod(40), 120u);
  machine.OnPeerDatagram(80, ack1, sizeof ack1);  // the last block out at 80
  for (uint32_t now = 200; now < 3000; now += 1)
    machine.OnTimePassed(now);  // resends back off to 1 s
  EXPECT_EQ(machine.ResendTimeout(), 1000u);
  // The last resend was at 2600: the next at 3600, the last block's end at 3080.
  EXPECT_EQ(machine.TimeToNextPeriod(3000), 80u);
}

}  // namespace
}  // namespace vrx::tftp
