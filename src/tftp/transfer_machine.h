#pragma once
// The transfer of one image to one peer as a state machine without I/O. The session loop feeds
// it what the socket brought, or that time has passed, always with the current time of the
// millisecond clock, and carries out what it answers: send the OACK or a DATA block, update
// the progress, stop.
//
// Timing is measured in time, from the last matching ACK (or the start). By default every full
// period of 100 ms without one sends the current packet again, and the 30th period ends the
// transfer. With adaptive timing (TransferTiming) the resend timeout follows the round trip
// instead, and the transfer gives up after a set time without a matching ACK. Only a matching
// ACK restarts the clock; a repeated or early ACK, anything else from the peer (ERROR, an empty
// datagram) and every datagram from elsewhere change nothing, so neither a flood nor silence
// moves the deadlines. A machine told to end on the peer's ERROR fails at once on it instead,
// and keeps its code and text.
//
// A transfer that runs out of time with every block but the last acknowledged, and the last one
// sent, ends as LastBlockUnconfirmed rather than Failed: the peer may hold the whole image and
// have lost only its final ACK. The peer repeating the ACK of the block before the last shows
// that the last block never arrived; that transfer ends as Failed.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vrx::tftp {

inline constexpr uint32_t kRetryPeriodMs = 100;
inline constexpr uint32_t kSilentPeriodsToFail = 30;
// The bounds of the adaptive resend timeout; the first value, before any round trip is known,
// is the lower one.
inline constexpr uint32_t kMinResendMs = 100;
inline constexpr uint32_t kMaxResendMs = 1000;

enum class TransferStatus { Running, Completed, LastBlockUnconfirmed, Failed };

// How a transfer times its resends and when it stops. The defaults: fixed 100 ms periods, the
// 30th silent period ends it.
struct TransferTiming {
  // The resend timeout follows the round trip (RFC 6298: alpha 1/8, beta 1/4, K 4), from the
  // OACK's ACK 0 and the ACKs of blocks sent once (Karn's rule), kept within kMinResendMs ..
  // kMaxResendMs. Each resend of the same packet doubles it, up to kMaxResendMs; the ACK of a
  // packet sent once brings back the computed value, the ACK of one sent again keeps the
  // doubled timeout for the next packet.
  bool adaptive = false;
  // Adaptive: the transfer fails after this long without a matching ACK.
  uint32_t giveUpMs = kSilentPeriodsToFail * kRetryPeriodMs;
  // Adaptive, when above 0: LastBlockUnconfirmed this long after the last block was first sent
  // without its ACK (instead of waiting for giveUpMs).
  uint32_t lastBlockWaitMs = 0;
};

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
  // Call before Start.
  void SetTiming(const TransferTiming& timing) { timing_ = timing; }

  // The first OACK; the first period starts at `now`.
  TransferOutput Start(uint32_t now);
  // A datagram from the peer's address and port (an empty one included).
  TransferOutput OnPeerDatagram(uint32_t now, const uint8_t* datagram, std::size_t length);
  // A datagram from any other address or port.
  TransferOutput OnForeignDatagram(uint32_t now);
  // Nothing arrived; the clock reads `now`.
  TransferOutput OnTimePassed(uint32_t now);

  // Milliseconds from `now` until the next resend or end is due (0 when it already is).
  uint32_t TimeToNextPeriod(uint32_t now) const;
  // The resend timeout in use now, and the one computed from the round trips (adaptive timing).
  uint32_t ResendTimeout() const { return resendMs_; }
  uint32_t ComputedResendTimeout() const { return computedResendMs_; }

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
  TransferOutput CheckAdaptive(uint32_t now);
  // Every block before the last is acknowledged and the last one went out.
  bool LastBlockOut() const;
  // The end of a transfer that ran out of time.
  TransferOutput RunOut();
  TransferOutput CurrentPacket() const;
  // The round trip of a packet acknowledged at `now`.
  void TakeSample(uint32_t now);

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
  TransferTiming timing_;
  // Adaptive timing: the current packet's first and last sending, whether it went out again,
  // the timeout in use and the round-trip estimate.
  uint32_t firstSentAt_ = 0;
  uint32_t lastSentAt_ = 0;
  bool resent_ = false;
  uint32_t resendMs_ = kMinResendMs;
  uint32_t computedResendMs_ = kMinResendMs;
  bool haveSample_ = false;
  double smoothedRtt_ = 0;
  double rttVariation_ = 0;
  // The ACK of the block before the last came again after the last block went out.
  bool previousAckRepeated_ = false;
  bool endOnPeerError_ = false;
  bool endedByPeerError_ = false;
  uint16_t peerErrorCode_ = 0;
  std::string peerErrorText_;
};

}  // namespace vrx::tftp
