#pragma once
// The transfer of one image to one peer as a state machine without I/O. The session loop feeds
// it what the socket brought (or that nothing came) and carries out what it answers: send the
// OACK or a DATA block, update the progress, stop.
//
// Timing is counted in idle polls: 100 idle polls without a matching ACK send the current
// packet again; the 30th such silent period fails the transfer. A matching ACK restarts both
// counts. Repeated or early ACKs are dropped without counting; anything else from the peer
// (ERROR included) and every datagram from elsewhere counts as an idle poll.

#include <cstddef>
#include <cstdint>

namespace vrx::tftp {

inline constexpr uint32_t kIdlePollsPerRetry = 100;
inline constexpr uint32_t kSilentPeriodsToFail = 30;

enum class TransferStatus { Running, Completed, Failed };

struct TransferOutput {
  enum class Send { Nothing, Oack, Data };
  Send send = Send::Nothing;
  // For Send::Data: the block counter (its low 16 bits go on the wire) and the payload.
  uint32_t block = 0;
  const uint8_t* payload = nullptr;
  uint32_t payloadSize = 0;
  bool progressChanged = false;  // Block() and BytesAcknowledged() have moved
  bool idle = false;             // the event counted as an idle poll: the loop sleeps 1 ms
  TransferStatus status = TransferStatus::Running;
};

class TransferMachine {
 public:
  TransferMachine(const uint8_t* image, uint32_t totalSize);

  // The first OACK.
  TransferOutput Start();
  // A datagram from the peer's address and port.
  TransferOutput OnPeerDatagram(const uint8_t* datagram, std::size_t length);
  // A datagram from any other address or port.
  TransferOutput OnForeignDatagram();
  // A poll that brought nothing.
  TransferOutput OnIdlePoll();

  // The block number the next matching ACK must carry (0 while the OACK is unacknowledged).
  uint32_t Block() const { return block_; }
  uint32_t BytesAcknowledged() const { return bytesAcknowledged_; }
  uint32_t TotalSize() const { return totalSize_; }
  uint32_t BlockCount() const { return blockCount_; }
  uint32_t LastBlockSize() const { return lastBlockSize_; }
  TransferStatus Status() const { return status_; }

 private:
  TransferOutput CountIdle();
  TransferOutput CurrentPacket() const;

  const uint8_t* image_;
  uint32_t totalSize_;
  uint32_t blockCount_;
  uint32_t lastBlockSize_;
  uint32_t block_ = 0;
  uint32_t bytesAcknowledged_ = 0;
  uint32_t currentBlockSize_ = 0;
  uint32_t dataPosition_ = 0;
  uint32_t idleCount_ = 0;
  uint32_t retryCount_ = 0;
  TransferStatus status_ = TransferStatus::Running;
};

}  // namespace vrx::tftp
