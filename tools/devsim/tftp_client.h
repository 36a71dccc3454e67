#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "log.h"
#include "trace.h"

namespace devsim {

// A read request as the device makes it, with the device's fault options.
struct TftpFetchRequest {
  std::string localAddress = "0.0.0.0";
  std::string serverAddress;
  std::uint16_t serverPort = 69;
  std::string fileName;
  bool sendOptions = true;      // tsize=0 and timeout=5 (RFC 2347, RFC 2349)
  unsigned timeoutSeconds = 5;  // until an OACK says otherwise
  unsigned maxRetries = 5;      // retransmissions of one packet before giving up
  unsigned dallyMs = 1000;      // how long to stay for a repeated last block
  double dropAcksPercent = 0;
  double duplicateAcksPercent = 0;
  std::uint64_t seed = 1;
  long stopAfterBlocks = -1;  // go silent after acknowledging this many blocks
  std::string errorText;      // not empty: send an ERROR with it after stopAfterBlocks (or 0)
  // --- a device that keeps its server waiting ---
  long pauseAfterBlocks = -1;  // acknowledge nothing new after this many blocks ...
  unsigned pauseSeconds = 5;   // ... for this long, resending the last ACK every second
  bool lateRequest = false;    // a read request unanswered for 3 s (resent each second) ends it
  bool logDatagrams = false;   // log every datagram received
  // --- end of the waiting device ---
  const std::atomic<bool>* stop = nullptr;  // set by a signal: abandon the transfer
  Trace* trace = nullptr;                   // --trace: the transfer's datagrams, once each

  // Transfer faults of the command line's TFTP rules.
  bool dropFinalAck = false;    // never acknowledge the last block; no dally
  bool newPortRequest = false;  // abandon the first read request, ask again from a new port
};

struct TftpFetchResult {
  bool complete = false;
  std::string error;  // why the transfer did not complete
  std::vector<std::uint8_t> data;
  std::optional<std::uint64_t> tsize;  // from the OACK
  std::uint32_t blocks = 0;
  unsigned acksDropped = 0;
  unsigned acksDuplicated = 0;
  unsigned retransmissions = 0;
  std::optional<double> msToFinalAck;  // from sending the read request; when complete
};

TftpFetchResult TftpFetch(const TftpFetchRequest& request, Logger& log);

}  // namespace devsim
