#include "tftp/transfer_machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/named_case.h"

namespace vrx::tftp {
namespace {

// What the test peer does, in order.
struct Event {
  enum Kind {
    Ack,          // ACK with `value` as block number
    AckEachSent,  // ACK every packet as it is sent, until the transfer stops or `value` ACKs
    Error,        // an ERROR packet from the peer
    Foreign,      // any datagram from another address or port
    Short,        // a 3-byte datagram from the peer
    Idle,         // `value` polls that bring nothing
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
  uint32_t idleOutputs;  // events that the loop must pay with a 1 ms sleep
};

struct Observed {
  uint32_t oacks = 0, dataPackets = 0, lastBlock = 0, lastPayload = 0, idleOutputs = 0;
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
    if (out.idle)
      ++run.idleOutputs;
    if (out.progressChanged)
      run.progress.emplace_back(machine.Block(), machine.BytesAcknowledged());
  };
  auto ack = [&](uint32_t block) {
    uint8_t a[4] = {0, 4, static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)};
    take(machine.OnPeerDatagram(a, sizeof a));
  };
  take(machine.Start());
  for (const Event& e : c.events) {
    // Ack and Error happen once; `value` is then the block number, not a count.
    const uint32_t times = e.kind == Event::Ack || e.kind == Event::Error ? 1 : e.value;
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
          take(machine.OnPeerDatagram(err, sizeof err));
          break;
        }
        case Event::Foreign:
          take(machine.OnForeignDatagram());
          break;
        case Event::Short: {
          uint8_t s[] = {0, 4, 0};
          take(machine.OnPeerDatagram(s, sizeof s));
          break;
        }
        case Event::Idle:
          take(machine.OnIdlePoll());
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
  EXPECT_EQ(run.idleOutputs, c.idleOutputs);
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
             512,
             0},
        Case{"Size513EndsWithOneByte",
             513,
             {{Event::AckEachSent, kEveryAck}},
             kCompleted,
             1,
             2,
             2,
             1,
             513,
             0},
        Case{"StandInImageLastBlock1388Of479",
             710623,
             {{Event::AckEachSent, kEveryAck}},
             kCompleted,
             1,
             1388,
             1388,
             479,
             710623,
             0},
        // The repeat is not idle: the resend comes after a full 100 idle polls, not 99.
        Case{"RepeatedAck0Dropped",
             2000,
             {{Event::Ack, 0}, {Event::Ack, 0}, {Event::Idle, 99}},
             kRunning,
             1,
             1,
             1,
             512,
             0,
             99},
        Case{"RepeatedAck0ThenFullPeriodResends",
             2000,
             {{Event::Ack, 0}, {Event::Ack, 0}, {Event::Idle, 100}},
             kRunning,
             1,
             2,
             1,
             512,
             0,
             100},
        Case{"LaterBlockAckDropped",
             2000,
             {{Event::Ack, 0}, {Event::Ack, 2}, {Event::Ack, 1}},
             kRunning,
             1,
             2,
             2,
             512,
             512,
             0},
        Case{"ErrorCountsAsOneIdlePoll",
             2000,
             {{Event::Ack, 0}, {Event::Error, 1}, {Event::Idle, 99}},
             kRunning,
             1,
             2,
             1,
             512,
             0,
             100},
        Case{"ErrorDoesNotEndTheTransfer",
             1000,
             {{Event::Ack, 0}, {Event::Error, 1}, {Event::AckEachSent, kEveryAck}},
             kCompleted,
             1,
             2,
             2,
             488,
             1000,
             1},
        Case{"OtherSourceCountsAsIdle",
             2000,
             {{Event::Ack, 0}, {Event::Foreign, 100}},
             kRunning,
             1,
             2,
             1,
             512,
             0,
             100},
        Case{"ShortDatagramFromPeerCountsAsIdle",
             2000,
             {{Event::Ack, 0}, {Event::Short, 100}},
             kRunning,
             1,
             2,
             1,
             512,
             0,
             100},
        Case{"NinetyNineIdlePollsResendNothing",
             2000,
             {{Event::Idle, 99}},
             kRunning,
             1,
             0,
             0,
             0,
             0,
             99},
        Case{"OackNeverAcknowledgedGoesOut30Times",
             2000,
             {{Event::Idle, 5000}},
             kFailed,
             30,
             0,
             0,
             0,
             0,
             3000},
        Case{"FailsOnlyAtThe3000thIdlePoll",
             2000,
             {{Event::Idle, 2999}},
             kRunning,
             30,
             0,
             0,
             0,
             0,
             2999},
        // A matching ACK restarts both counts: 29 resends, progress, 29 resends again.
        Case{"MatchingAckRestartsRetryCount",
             2000,
             {{Event::Idle, 2999}, {Event::Ack, 0}, {Event::Idle, 2999}},
             kRunning,
             30,
             30,
             1,
             512,
             0,
             5998},
        Case{"SilentAfterDataFails",
             2000,
             {{Event::Ack, 0}, {Event::Idle, 5000}},
             kFailed,
             1,
             30,
             1,
             512,
             0,
             3000},
        // Block count 65535: the largest image that can complete.
        Case{"LargestCompletableImage",
             33553919,
             {{Event::AckEachSent, kEveryAck}},
             kCompleted,
             1,
             65535,
             65535,
             511,
             33553919,
             0},
        // Block count 65536: the ACK of block 65536 reads 0 and never matches the counter.
        Case{"BlockCountAbove65535Fails",
             33553920,
             {{Event::AckEachSent, kEveryAck}, {Event::Idle, 5000}},
             kFailed,
             1,
             65536 + 29,
             65536,
             0,
             33553920,
             3000}),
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

}  // namespace
}  // namespace vrx::tftp
