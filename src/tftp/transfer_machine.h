#pragma once
// The transfer of one image to one peer as a state machine without I/O. The session loop feeds
// it what the socket brought, or that time has passed, always with the current time of the
// millisecond clock, and carries out what it answers: send the OACK or a DATA block, update
// the progress, stop.
//
// Timing is measured in time, from the last matching ACK (or the start): every full period of
// 100 ms without one sends the current packet again, and the 30th period fails the transfer.
// Only a matching ACK restarts the periods; a repeated or early ACK, anything else from the
// peer (ERROR, an empty datagram) and every datagram from elsewhere change nothing, so neither
// a flood nor silence moves the deadlines. A machine told to end on the peer's ERROR fails at
// once on it instead, and keeps its code and text.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vrx::tftp {

inline constexpr uint32_t kRetryPeriodMs = 100;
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
  TransferStatus status = TransferStatus::Running;
};

class TransferMachine {
 public:
  TransferMachine(const uint8_t* image, uint32_t totalSize);

  // An ERROR from the peer fails the transfer at once (off: it is ignored like any other
  // datagram that is not the awaited ACK).
  void SetEndOnPeerError(bool end) { endOnPeerError_ = end; }

  // The first OACK; the first period starts at `now`.
  TransferOutput Start(uint32_t now);
  // A datagram from the peer's address and port (an empty one included).
  TransferOutput OnPeerDatagram(uint32_t now, const uint8_t* datagram, std::size_t length);
  // A datagram from any other address or port.
  TransferOutput OnForeignDatagram(uint32_t now);
  // Nothing arrived; the clock reads `now`.
  TransferOutput OnTimePassed(uint32_t now);

  // Milliseconds from `now` until the current period ends (0 when it already has).
  uint32_t TimeToNextPeriod(uint32_t now) const;

  // The block number the next matching ACK must carry (0 while the OACK is unacknowledged).
  uint32_t Block() const { return block_; }
  uint32_t BytesAcknowledged() const { return bytesAcknowledged_; }
  uint32_t TotalSize() const { return totalSize_; }
  uint32_t BlockCount() const { return blockCount_; }
  uint32_t LastBlockSize() const { return lastBlockSize_; }
  TransferStatus Status() const { return status_; }
  // Whether the peer's ERROR ended the transfer, with its error code and its text (the bytes up
  // to its NUL or the end of the datagram).
  bool EndedByPeerError() const { return endedByPeerError_; }
  uint16_t PeerErrorCode() const { return peerErrorCode_; }
  const std::string& PeerErrorText() const { return peerErrorText_; }

 private:
  // Resends or fails for the periods that have ended by `now`.
  TransferOutput CheckPeriods(uint32_t now);
  TransferOutput CurrentPacket() const;

  const uint8_t* image_;
  uint32_t totalSize_;
  uint32_t blockCount_;
  uint32_t lastBlockSize_;
  uint32_t block_ = 0;
  uint32_t bytesAcknowledged_ = 0;
  uint32_t currentBlockSize_ = 0;
  uint32_t dataPosition_ = 0;
  uint32_t lastProgressAt_ = 0;  // the start or the last matching ACK
  uint32_t periodsHandled_ = 0;  // silent periods since then already answered with a resend
  TransferStatus status_ = TransferStatus::Running;
  bool endOnPeerError_ = false;
  bool endedByPeerError_ = false;
  uint16_t peerErrorCode_ = 0;
  std::string peerErrorText_;
};

}  // namespace vrx::tftp
