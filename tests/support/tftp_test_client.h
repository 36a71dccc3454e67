#pragma once
// A TFTP client for tests, on loopback: it sends read requests and raw datagrams from a source
// address of its choice and fetches a file lock-step, optionally losing or repeating packets.
// Every receive gives up after a few seconds so that a broken server fails the test instead of
// hanging it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vrx::test {

struct LossPlan {
  // Every n-th DATA packet received is ignored as if lost (0: none).
  uint32_t dropEveryNthData = 0;
  // Every n-th ACK is not sent (0: none).
  uint32_t dropEveryNthAck = 0;
  // Every n-th ACK is sent twice (0: none).
  uint32_t duplicateEveryNthAck = 0;
};

struct FetchResult {
  bool complete = false;       // the short last block arrived
  std::vector<uint8_t> bytes;  // the file as received
  std::vector<uint8_t> oack;   // the option acknowledgement as received
  uint32_t oackCount = 0;      // OACKs received (retransmissions included)
  uint32_t dataPackets = 0;    // DATA packets received (repeats included)
  uint16_t serverPort = 0;     // the port the answers came from
};

class TftpTestClient {
 public:
  // Binds a UDP socket on `address` (host order) and a free port.
  explicit TftpTestClient(uint32_t address = 0x7F000001);
  ~TftpTestClient();
  TftpTestClient(const TftpTestClient&) = delete;
  TftpTestClient& operator=(const TftpTestClient&) = delete;

  uint16_t Port() const { return port_; }

  void SendRaw(const std::vector<uint8_t>& datagram, uint16_t serverPort,
               uint32_t serverAddress = 0x7F000001);
  // A read request "name\0mode\0" followed by the given option texts, each with its NUL.
  static std::vector<uint8_t> ReadRequest(const std::string& name,
                                          const std::string& mode = "octet",
                                          const std::vector<std::string>& options = {});
  // True when a datagram is waiting now (no waiting).
  bool HasPending();
  // Every datagram waiting now, in order of arrival (no waiting).
  std::vector<std::vector<uint8_t>> TakePending();

  // Sends a read request and fetches the file, ACKing the OACK with block 0.
  FetchResult Fetch(uint16_t serverPort, const std::string& name, const LossPlan& loss = {},
                    uint32_t serverAddress = 0x7F000001);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace vrx::test
