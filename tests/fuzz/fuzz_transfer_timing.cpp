// Drives one TransferMachine with adaptive timing through a stream of events read from the
// input: ACKs near the one awaited, datagrams from elsewhere, and time passing. Beside it runs a
// model of what may happen: the resend timeout stays within its bounds and doubles with each
// resend, a packet goes out again exactly when the timeout has passed since it last went out, a
// matching ACK brings back the computed value, and the transfer ends only after its give-up
// time (or, with only the last block unacknowledged, after the last block's wait). Any departure
// aborts.
//
// Input: 2 bytes image size, 1 byte give-up time (5 s to 20 s), 1 byte last block wait (0 or
// 3 s), 4 bytes start time, then events of one opcode byte and its operands (missing operand
// bytes read as 0).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tftp/transfer_machine.h"

namespace {

using vrx::tftp::kMaxResendMs;
using vrx::tftp::kMinResendMs;
using vrx::tftp::TransferMachine;
using vrx::tftp::TransferOutput;
using vrx::tftp::TransferStatus;
using vrx::tftp::TransferTiming;

constexpr uint32_t kBlockSize = 512;

[[noreturn]] void Violated(const char* what) {
  std::fprintf(stderr, "transfer timing: %s\n", what);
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
  const uint32_t totalSize = in.Number(2);
  TransferTiming timing;
  timing.adaptive = true;
  timing.giveUpMs = (5 + in.Byte() % 16) * 1000u;
  timing.lastBlockWaitMs = (in.Byte() & 1) != 0 ? 3000 : 0;
  uint32_t now = in.Number(4);
  std::vector<uint8_t> image(totalSize);
  TransferMachine machine(image.data(), totalSize);
  machine.SetTiming(timing);
  const uint32_t blockCount = totalSize / kBlockSize + 1;

  // The model.
  uint32_t lastMatchAt = now;  // the start or the last matching ACK
  uint32_t lastSentAt = now;   // the current packet's last sending
  uint32_t sentBlock = 0;      // block of the packet last sent (0: the OACK)
  bool lastAckRepeated = false;
  bool sentAgain = false;  // the packet awaiting its ACK went out more than once
  // Only the last block unacknowledged, and the device has not asked for it again.
  auto lastBlockOut = [&](uint32_t expected) {
    return expected == blockCount && blockCount <= 0xFFFFu && !lastAckRepeated;
  };
  // Whether the transfer is over at `now` for the model, awaiting `expected`.
  auto over = [&](uint32_t expected) {
    const uint32_t silent = now - lastMatchAt;
    return silent >= timing.giveUpMs || (timing.lastBlockWaitMs > 0 && lastBlockOut(expected) &&
                                         silent >= timing.lastBlockWaitMs);
  };

  auto take = [&](const TransferOutput& out, bool matching, uint32_t expected,
                  uint32_t timeoutBefore) {
    Check(machine.ResendTimeout() >= kMinResendMs && machine.ResendTimeout() <= kMaxResendMs,
          "the resend timeout left its bounds");
    Check(machine.ComputedResendTimeout() >= kMinResendMs &&
              machine.ComputedResendTimeout() <= kMaxResendMs,
          "the computed timeout left its bounds");
    if (out.status == TransferStatus::Completed) {
      Check(matching && expected == blockCount, "completed before the last block's ACK");
      Check(machine.BytesAcknowledged() == totalSize, "completed without every byte");
      return;
    }
    if (out.status == TransferStatus::LastBlockUnconfirmed) {
      Check(over(expected), "the last block unconfirmed before its time");
      Check(lastBlockOut(expected), "last block unconfirmed, but not only the last one was");
      return;
    }
    if (out.status == TransferStatus::Failed) {
      Check(over(expected), "failed before the give-up time");
      Check(!lastBlockOut(expected), "failed although only the last block was unconfirmed");
      return;
    }
    Check(!over(expected), "still running after its end");
    if (matching) {
      Check(out.send != TransferOutput::Send::Nothing, "a matching ACK sent nothing");
      // The machine may resend once before it reads the ACK, as at any other look.
      const bool resendDue = now - lastSentAt >= timeoutBefore;
      const uint32_t doubled = timeoutBefore * 2 < kMaxResendMs ? timeoutBefore * 2 : kMaxResendMs;
      if (sentAgain || resendDue)
        Check(machine.ResendTimeout() == (resendDue ? doubled : timeoutBefore),
              "the ACK of a packet sent again did not keep the backed-off timeout");
      else
        Check(machine.ResendTimeout() == machine.ComputedResendTimeout(),
              "the ACK of a packet sent once did not bring back the computed timeout");
      sentAgain = false;
      lastMatchAt = lastSentAt = now;
      sentBlock = out.block;
      return;
    }
    if (now - lastSentAt >= timeoutBefore) {
      Check(out.send != TransferOutput::Send::Nothing, "a resend was due and nothing went out");
      Check(out.block == sentBlock, "the resend is not the packet last sent");
      const uint32_t doubled = timeoutBefore * 2 < kMaxResendMs ? timeoutBefore * 2 : kMaxResendMs;
      Check(machine.ResendTimeout() == doubled, "the resend did not double the timeout");
      sentAgain = true;
      lastSentAt = now;
    } else {
      Check(out.send == TransferOutput::Send::Nothing, "a packet went out before its timeout");
    }
  };

  TransferOutput first = machine.Start(now);
  Check(first.send == TransferOutput::Send::Oack, "the transfer does not start with the OACK");
  Check(machine.ResendTimeout() == kMinResendMs, "the first timeout is not the lower bound");

  while (!in.Done() && machine.Status() == TransferStatus::Running) {
    const uint8_t op = in.Byte();
    const uint32_t expected = machine.Block();
    const uint32_t timeoutBefore = machine.ResendTimeout();
    switch (op % 4) {
      case 0: {  // an ACK from the peer, usually the one awaited
        const uint8_t b = in.Byte();
        const int delta = (b & 0x80) != 0 ? 0 : (b & 0x7F) - 64;
        const uint16_t block = static_cast<uint16_t>(expected + static_cast<uint32_t>(delta));
        const uint8_t ack[4] = {0, 4, static_cast<uint8_t>(block >> 8),
                                static_cast<uint8_t>(block)};
        const bool inTime = !over(expected);
        const bool matching = expected <= 0xFFFF && block == expected && inTime;
        TransferOutput out = machine.OnPeerDatagram(now, ack, sizeof ack);
        if (inTime && expected == blockCount && block == ((blockCount - 1) & 0xFFFFu))
          lastAckRepeated = true;
        take(out, matching, expected, timeoutBefore);
        break;
      }
      case 1:  // a datagram from another host
        take(machine.OnForeignDatagram(now), false, expected, timeoutBefore);
        break;
      case 2:  // a little time passes
        now += in.Byte();
        take(machine.OnTimePassed(now), false, expected, timeoutBefore);
        break;
      case 3:  // much time passes (a late loop)
        now += in.Number(2) % 25000;
        take(machine.OnTimePassed(now), false, expected, timeoutBefore);
        break;
    }
    Check(machine.TimeToNextPeriod(now) <= kMaxResendMs ||
              machine.Status() != TransferStatus::Running,
          "the next deadline is more than 1 s away");
  }
  return 0;
}
