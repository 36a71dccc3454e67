/*
 * Hands the server's reports to the thread showing the transfer, through atomics.
 */
#include "app/wizard/upload_events.h"

namespace vrx::app {

void UploadEvents::TransferStarted(int /*device*/) {
  // Cleared before the count rises, so a new start never comes with the old round's progress.
  first_.store(0);
  started_.fetch_add(1);
}

void UploadEvents::TransferProgressed(int /*device*/, uint32_t block, uint32_t bytes) {
  // Block 1 sets bit 32, so even 0 bytes gives a nonzero value.
  if (block == 1)
    first_.store((uint64_t{1} << 32) | bytes);
}

bool UploadEvents::FirstProgress(upgrade::TransferProgress& first) const {
  const uint64_t both = first_.load();
  first = {static_cast<uint32_t>(both >> 32), static_cast<uint32_t>(both)};
  return both != 0;
}

void UploadEvents::TransferEnded(int /*device*/, tftp::TransferStatus status,
                                 uint32_t /*bytesAcknowledged*/) {
  // Stored first, so whoever sees the new count reads this end's status.
  status_.store(status);
  ended_.fetch_add(1);
}

}  // namespace vrx::app
