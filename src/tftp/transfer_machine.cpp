#include "tftp/transfer_machine.h"

#include "tftp/tftp_packets.h"

namespace vrx::tftp {

TransferMachine::TransferMachine(const uint8_t* image, uint32_t totalSize)
    : image_(image),
      totalSize_(totalSize),
      // A size that is a multiple of 512 ends with an empty block, so the peer sees the end.
      blockCount_(totalSize / kBlockSize + 1),
      lastBlockSize_(totalSize % kBlockSize) {}

TransferOutput TransferMachine::Start(uint32_t now) {
  lastProgressAt_ = now;
  periodsHandled_ = 0;
  firstSentAt_ = lastSentAt_ = now;
  resent_ = false;
  resendMs_ = computedResendMs_;
  return CurrentPacket();
}

TransferOutput TransferMachine::CurrentPacket() const {
  TransferOutput out;
  if (block_ == 0) {
    out.send = TransferOutput::Send::Oack;
  } else {
    out.send = TransferOutput::Send::Data;
    out.block = block_;
    out.payload = image_ + dataPosition_;
    out.payloadSize = currentBlockSize_;
  }
  return out;
}

uint32_t TransferMachine::TimeToNextPeriod(uint32_t now) const {
  auto left = [](uint32_t passed, uint32_t due) { return passed >= due ? 0 : due - passed; };
  if (timing_.adaptive) {
    uint32_t next = left(now - lastSentAt_, resendMs_);
    const uint32_t giveUp = left(now - lastProgressAt_, timing_.giveUpMs);
    next = giveUp < next ? giveUp : next;
    if (LastBlockOut() && timing_.lastBlockWaitMs > 0) {
      const uint32_t last = left(now - lastProgressAt_, timing_.lastBlockWaitMs);
      next = last < next ? last : next;
    }
    return next;
  }
  // The clock wraps at 2^32; differences stay right across the wrap.
  const uint32_t passed = now - lastProgressAt_;
  const uint32_t end = (periodsHandled_ + 1) * kRetryPeriodMs;
  return passed >= end ? 0 : end - passed;
}

bool TransferMachine::LastBlockOut() const {
  // Past 65535 blocks the wire's block numbers repeat: such a transfer cannot be judged.
  return block_ == blockCount_ && blockCount_ <= 0xFFFFu && !previousAckRepeated_;
}

TransferOutput TransferMachine::RunOut() {
  status_ = LastBlockOut() ? TransferStatus::LastBlockUnconfirmed : TransferStatus::Failed;
  return TransferOutput{.status = status_};
}

TransferOutput TransferMachine::CheckAdaptive(uint32_t now) {
  const uint32_t silent = now - lastProgressAt_;
  if (timing_.lastBlockWaitMs > 0 && LastBlockOut() && silent >= timing_.lastBlockWaitMs)
    return RunOut();
  if (silent >= timing_.giveUpMs)
    return RunOut();
  if (now - lastSentAt_ < resendMs_)
    return TransferOutput{};
  // One resend however late the caller looks; the next one waits twice as long.
  lastSentAt_ = now;
  resent_ = true;
  resendMs_ = resendMs_ * 2 < kMaxResendMs ? resendMs_ * 2 : kMaxResendMs;
  return CurrentPacket();
}

void TransferMachine::TakeSample(uint32_t now) {
  // Karn's rule: the ACK of a packet sent more than once could answer any of its copies.
  if (resent_)
    return;
  const double sample = static_cast<double>(now - firstSentAt_);
  if (!haveSample_) {
    smoothedRtt_ = sample;
    rttVariation_ = sample / 2;
    haveSample_ = true;
  } else {
    const double deviation = smoothedRtt_ > sample ? smoothedRtt_ - sample : sample - smoothedRtt_;
    rttVariation_ = 0.75 * rttVariation_ + 0.25 * deviation;
    smoothedRtt_ = 0.875 * smoothedRtt_ + 0.125 * sample;
  }
  // The clock's granularity is 1 ms.
  const double spread = 4 * rttVariation_ > 1.0 ? 4 * rttVariation_ : 1.0;
  const double timeout = smoothedRtt_ + spread;
  computedResendMs_ = timeout <= kMinResendMs   ? kMinResendMs
                      : timeout >= kMaxResendMs ? kMaxResendMs
                                                : static_cast<uint32_t>(timeout + 0.5);
}

TransferOutput TransferMachine::CheckPeriods(uint32_t now) {
  if (timing_.adaptive)
    return CheckAdaptive(now);
  const uint32_t periods = (now - lastProgressAt_) / kRetryPeriodMs;
  if (periods >= kSilentPeriodsToFail)
    return RunOut();
  if (periods <= periodsHandled_)
    return TransferOutput{};
  // One resend however many periods a late caller let pass.
  periodsHandled_ = periods;
  return CurrentPacket();
}

TransferOutput TransferMachine::OnPeerDatagram(uint32_t now, const uint8_t* datagram,
                                               std::size_t length) {
  if (status_ != TransferStatus::Running)
    return TransferOutput{.status = status_};
  // The deadline is checked first: an ACK read after it does not save the transfer.
  TransferOutput timed = CheckPeriods(now);
  if (timed.status != TransferStatus::Running)
    return timed;
  uint16_t opcode = 0;
  if (endOnPeerError_ && length >= 4 && ReadOpcode(datagram, length, opcode) &&
      opcode == kOpError) {
    endedByPeerError_ = true;
    peerErrorCode_ = GetU16BE(datagram + 2);
    const uint8_t* text = datagram + 4;
    std::size_t size = 0;
    while (4 + size < length && text[size] != 0)
      ++size;
    peerErrorText_.assign(reinterpret_cast<const char*>(text), size);
    status_ = TransferStatus::Failed;
    return TransferOutput{.status = status_};
  }
  uint16_t ackBlock = 0;
  // The counter is 32 bits wide and must match in full: past block 65535 nothing matches.
  if (!ParseTftpAck(datagram, length, ackBlock))
    return timed;
  if (ackBlock != block_) {
    // The peer asks again for the last block: it does not have it.
    if (block_ == blockCount_ && ackBlock == ((block_ - 1) & 0xFFFFu))
      previousAckRepeated_ = true;
    return timed;
  }

  // Karn's rule keeps a backed-off timeout until a packet sent once is acknowledged: brought
  // back at once, a timeout below the round trip would resend every packet, and the ACKs of
  // packets sent again never give the sample that would raise it.
  const bool sampled = !resent_;
  if (timing_.adaptive)
    TakeSample(now);
  lastProgressAt_ = now;
  periodsHandled_ = 0;
  firstSentAt_ = lastSentAt_ = now;
  resent_ = false;
  if (sampled)
    resendMs_ = computedResendMs_;
  ++block_;
  bytesAcknowledged_ += currentBlockSize_;
  if (block_ > blockCount_) {
    status_ = TransferStatus::Completed;
    return TransferOutput{.progressChanged = true, .status = status_};
  }
  currentBlockSize_ = block_ == blockCount_ ? lastBlockSize_ : kBlockSize;
  dataPosition_ = block_ == 1 ? 0 : dataPosition_ + kBlockSize;
  TransferOutput out = CurrentPacket();
  out.progressChanged = true;
  return out;
}

TransferOutput TransferMachine::OnForeignDatagram(uint32_t now) {
  return OnTimePassed(now);
}

TransferOutput TransferMachine::OnTimePassed(uint32_t now) {
  if (status_ != TransferStatus::Running)
    return TransferOutput{.status = status_};
  return CheckPeriods(now);
}

}  // namespace vrx::tftp
