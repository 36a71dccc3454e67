#pragma once
// What the TFTP server tells the wizard about its one device, read by the thread that shows the
// transfer.

#include <atomic>
#include <cstdint>

#include "core/records.h"
#include "tftp/transfer_machine.h"
#include "upgrade/tftp_server.h"

namespace vrx::app {

class UploadEvents : public upgrade::TftpServerEvents {
 public:
  void TransferStarted(int device) override;
  void TransferEnded(int device, tftp::TransferStatus status, uint32_t bytesAcknowledged) override;
  void RequestFromElsewhere(int /*device*/, Ipv4Address /*from*/) override {}
  void TransferProgressed(int device, uint32_t block, uint32_t bytes) override;

  int Started() const { return started_.load(); }
  // The progress of the round's first ACK (the OACK's), which the dialog always shows, and
  // whether it has come.
  bool FirstProgress(upgrade::TransferProgress& first) const;
  int Ended() const { return ended_.load(); }
  // How the round's transfer ended.
  tftp::TransferStatus Status() const { return status_.load(); }

 private:
  std::atomic<int> started_{0};
  std::atomic<int> ended_{0};
  std::atomic<tftp::TransferStatus> status_{tftp::TransferStatus::Failed};
  std::atomic<uint64_t> first_{0};  // block << 32 | bytes; 0 until the first ACK of a round
};

}  // namespace vrx::app
