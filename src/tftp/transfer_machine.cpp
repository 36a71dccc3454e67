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
  // The clock wraps at 2^32; differences stay right across the wrap.
  const uint32_t passed = now - lastProgressAt_;
  const uint32_t end = (periodsHandled_ + 1) * kRetryPeriodMs;
  return passed >= end ? 0 : end - passed;
}

TransferOutput TransferMachine::CheckPeriods(uint32_t now) {
  const uint32_t periods = (now - lastProgressAt_) / kRetryPeriodMs;
  if (periods >= kSilentPeriodsToFail) {
    status_ = TransferStatus::Failed;
    return TransferOutput{.status = status_};
  }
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
  if (!ParseTftpAck(datagram, length, ackBlock) || ackBlock != block_)
    return timed;

  lastProgressAt_ = now;
  periodsHandled_ = 0;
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
