// Drives one TransferMachine with a stream of events read from the input: datagrams from the
// peer (ACKs near the one awaited, or raw bytes), datagrams from elsewhere, and time passing.
// Beside it runs a model of the deadlines: the resends are due 100 ms, 200 ms, ... after the
// last matching ACK, the failure 3000 ms after it. Any departure aborts.
//
// Input: 3 bytes image size, 4 bytes start time, then events of one opcode byte and its
// operands (missing operand bytes read as 0).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tftp/transfer_machine.h"

namespace {

using vrx::tftp::kRetryPeriodMs;
using vrx::tftp::kSilentPeriodsToFail;
using vrx::tftp::TransferMachine;
using vrx::tftp::TransferOutput;
using vrx::tftp::TransferStatus;

constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kFailAfterMs = kSilentPeriodsToFail * kRetryPeriodMs;

[[noreturn]] void Violated(const char* what) {
  std::fprintf(stderr, "transfer machine: %s\n", what);
  std::abort();
}

void Check(bool holds, const char* what) {
  if (!holds)
    Violated(what);
}

class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Done() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t Number(int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
      value = value << 8 | Byte();
    return value;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  // Up to 256 KiB: enough for many blocks and the empty last block, small enough to finish.
  const uint32_t totalSize = in.Number(3) % (256u * 1024u + 1u);
  uint32_t now = in.Number(4);
  std::vector<uint8_t> image(totalSize);
  const uint8_t* begin = image.data();
  TransferMachine machine(begin, totalSize);
  const uint32_t blockCount = totalSize / kBlockSize + 1;

  // The model.
  uint32_t lastMatchAt = now;  // the start or the last matching ACK
  uint32_t periodsAnswered = 0;
  uint32_t sentBlock = 0;        // block of the packet last sent (0: the OACK)
  bool lastAckRepeated = false;  // the ACK before the last came again once the last block went out
  // An ACK of `block` read at `now` while `expected` was awaited.
  auto noteAck = [&](uint16_t block, uint32_t expected) {
    if (expected == blockCount && block == ((blockCount - 1) & 0xFFFFu) &&
        now - lastMatchAt < kFailAfterMs)
      lastAckRepeated = true;
  };

  // Checks one output of the machine for an event at `now`; `matching` tells whether the event
  // was the ACK the machine awaited.
  auto take = [&](const TransferOutput& out, bool matching, uint32_t expectedBefore) {
    if (out.send == TransferOutput::Send::Data) {
      Check(out.block >= 1 && out.block <= blockCount, "DATA block outside the image");
      Check(out.payload == begin + static_cast<std::size_t>(out.block - 1) * kBlockSize,
            "DATA payload not at its block's offset");
      const uint32_t want = out.block == blockCount ? totalSize % kBlockSize : kBlockSize;
      Check(out.payloadSize == want, "DATA payload of the wrong size");
      Check(static_cast<std::size_t>(out.payload - begin) + out.payloadSize <= totalSize,
            "DATA beyond the end of the image");
    }
    if (out.status == TransferStatus::Completed) {
      Check(matching && expectedBefore == blockCount, "completed before the last block's ACK");
      Check(machine.BytesAcknowledged() == totalSize, "completed without every byte");
      return;
    }
    const uint32_t silent = now - lastMatchAt;
    if (out.status == TransferStatus::Failed) {
      Check(silent >= kFailAfterMs, "failed sooner than 30 periods after the last matching ACK");
      Check(machine.Block() != blockCount || blockCount > 0xFFFFu || lastAckRepeated,
            "failed although only the last block was unconfirmed");
      return;
    }
    if (out.status == TransferStatus::LastBlockUnconfirmed) {
      Check(silent >= kFailAfterMs, "ended sooner than 30 periods after the last matching ACK");
      Check(machine.Block() == blockCount && !lastAckRepeated,
            "last block unconfirmed, but not every block before it was acknowledged");
      return;
    }
    Check(silent < kFailAfterMs + kRetryPeriodMs,
          "still running more than one period after the 30th");
    if (matching) {
      Check(out.send != TransferOutput::Send::Nothing, "a matching ACK sent nothing");
      lastMatchAt = now;
      periodsAnswered = 0;
      sentBlock = out.block;
      return;
    }
    // Not a matching ACK: a packet goes out exactly when a new silent period has begun, and it
    // is the packet last sent.
    const uint32_t periods = silent / kRetryPeriodMs;
    const bool due = periods > periodsAnswered && periods < kSilentPeriodsToFail;
    if (due) {
      Check(out.send != TransferOutput::Send::Nothing, "a silent period ended without a resend");
      Check(out.block == sentBlock, "the resend is not the packet last sent");
      periodsAnswered = periods;
    } else {
      Check(out.send == TransferOutput::Send::Nothing, "a packet went out with no period ended");
    }
  };

  TransferOutput first = machine.Start(now);
  Check(first.send == TransferOutput::Send::Oack, "the transfer does not start with the OACK");

  while (!in.Done() && machine.Status() == TransferStatus::Running) {
    const uint8_t op = in.Byte();
    const uint32_t expected = machine.Block();
    switch (op % 5) {
      case 0: {  // an ACK from the peer, usually the one awaited
        const uint8_t b = in.Byte();
        const int delta = (b & 0x80) != 0 ? 0 : (b & 0x7F) - 64;
        const uint16_t block = static_cast<uint16_t>(expected + static_cast<uint32_t>(delta));
        const uint8_t ack[4] = {0, 4, static_cast<uint8_t>(block >> 8),
                                static_cast<uint8_t>(block)};
        // Past block 65535 the 16-bit number can never equal the counter.
        const bool matching =
            expected <= 0xFFFF && block == expected && now - lastMatchAt < kFailAfterMs;
        noteAck(block, expected);
        take(machine.OnPeerDatagram(now, ack, sizeof ack), matching, expected);
        break;
      }
      case 1: {  // any bytes from the peer
        uint8_t raw[8];
        const std::size_t length = in.Byte() % (sizeof raw + 1);
        for (std::size_t i = 0; i < length; ++i)
          raw[i] = in.Byte();
        const bool ackShaped = length >= 4 && raw[0] == 0 && raw[1] == 4;
        const bool matching = ackShaped && expected <= 0xFFFF &&
                              (static_cast<uint32_t>(raw[2]) << 8 | raw[3]) == expected &&
                              now - lastMatchAt < kFailAfterMs;
        if (ackShaped)
          noteAck(static_cast<uint16_t>(raw[2] << 8 | raw[3]), expected);
        take(machine.OnPeerDatagram(now, raw, length), matching, expected);
        break;
      }
      case 2:  // a datagram from another host
        take(machine.OnForeignDatagram(now), false, expected);
        break;
      case 3:  // a little time passes
        now += in.Byte();
        take(machine.OnTimePassed(now), false, expected);
        break;
      case 4:  // much time passes (a late loop)
        now += in.Number(2) % 5000;
        take(machine.OnTimePassed(now), false, expected);
        break;
    }
    Check(machine.TimeToNextPeriod(now) <= kRetryPeriodMs ||
              machine.Status() != TransferStatus::Running,
          "the next period ends more than 100 ms away");
  }
  return 0;
}
