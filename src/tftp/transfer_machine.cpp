#include "tftp/transfer_machine.h"

#include "tftp/tftp_packets.h"

namespace vrx::tftp {

TransferMachine::TransferMachine(const uint8_t* image, uint32_t totalSize)
    : image_(image),
      totalSize_(totalSize),
      // A size that is a multiple of 512 ends with an empty block, so the peer sees the end.
      blockCount_(totalSize / kBlockSize + 1),
      lastBlockSize_(totalSize % kBlockSize) {}

TransferOutput TransferMachine::Start() {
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

TransferOutput TransferMachine::OnPeerDatagram(const uint8_t* datagram, std::size_t length) {
  if (status_ != TransferStatus::Running)
    return TransferOutput{.status = status_};
  uint16_t ackBlock = 0;
  if (!ParseTftpAck(datagram, length, ackBlock))
    return CountIdle();
  // The counter is 32 bits wide and must match in full: past block 65535 nothing matches.
  if (ackBlock != block_)
    return TransferOutput{};

  idleCount_ = 0;
  retryCount_ = 0;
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

TransferOutput TransferMachine::OnForeignDatagram() {
  if (status_ != TransferStatus::Running)
    return TransferOutput{.status = status_};
  return CountIdle();
}

TransferOutput TransferMachine::OnIdlePoll() {
  if (status_ != TransferStatus::Running)
    return TransferOutput{.status = status_};
  return CountIdle();
}

TransferOutput TransferMachine::CountIdle() {
  ++idleCount_;
  if (idleCount_ < kIdlePollsPerRetry)
    return TransferOutput{.idle = true};
  ++retryCount_;
  if (retryCount_ >= kSilentPeriodsToFail) {
    status_ = TransferStatus::Failed;
    return TransferOutput{.idle = true, .status = status_};
  }
  idleCount_ = 0;
  TransferOutput out = CurrentPacket();
  out.idle = true;
  return out;
}

}  // namespace vrx::tftp
