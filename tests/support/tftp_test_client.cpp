/*
 * Plays the receiving side of a TFTP transfer over one UDP socket, which the constructor binds and
 * the destructor closes. Fetch sends a read request, then takes one packet at a time and ACKs it
 * before the next; running counts decide which packets the loss plan ignores, withholds or
 * repeats. The other methods read the same socket, so datagrams left over by one call are seen by
 * the next.
 */
#include "tftp_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vrx::test {
namespace {

// Limits one wait, not the whole fetch: each datagram that arrives starts the 8 seconds again.
constexpr int kGiveUpMs = 8000;

sockaddr_in Native(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

TftpTestClient::TftpTestClient(uint32_t address) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local = Native(address, 0);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  // Port 0 let the kernel choose; getsockname writes the chosen port into `local`.
  socklen_t length = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
  port_ = ntohs(local.sin_port);
}

TftpTestClient::~TftpTestClient() {
  if (fd_ >= 0)
    ::close(fd_);
}

void TftpTestClient::SendRaw(const std::vector<uint8_t>& datagram, uint16_t serverPort,
                             uint32_t serverAddress) {
  sockaddr_in to = Native(serverAddress, serverPort);
  ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::vector<uint8_t> TftpTestClient::ReadRequest(const std::string& name, const std::string& mode,
                                                 const std::vector<std::string>& options) {
  // Opcode 1, high byte first. ReadRequest("a") gives 0 1 'a' 0 "octet" 0, ten bytes.
  std::vector<uint8_t> out{0, 1};
  auto put = [&out](const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
  };
  put(name);
  put(mode);
  for (const std::string& option : options)
    put(option);
  return out;
}

bool TftpTestClient::HasPending() {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::vector<std::vector<uint8_t>> TftpTestClient::TakePending() {
  std::vector<std::vector<uint8_t>> taken;
  std::vector<uint8_t> datagram(65536);
  for (;;) {
    ssize_t n = ::recv(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT);
    // With nothing waiting recv fails; an empty datagram gives 0 and is kept as an empty entry.
    if (n < 0)
      return taken;
    taken.emplace_back(datagram.begin(), datagram.begin() + n);
  }
}

FetchResult TftpTestClient::Fetch(uint16_t serverPort, const std::string& name,
                                  const LossPlan& loss, uint32_t serverAddress) {
  FetchResult result;
  SendRaw(ReadRequest(name), serverPort, serverAddress);
  uint32_t expectedBlock = 0;  // 0: waiting for the OACK; then the next DATA block wanted
  uint32_t dataSeen = 0;
  uint32_t acksDue = 0;
  // The final ACK is never lost: after it the client is gone, as a real one would be.
  auto ack = [&](uint16_t block, uint16_t port, bool final = false) {
    // Withheld ACKs count too: with dropEveryNthAck 3, the third and sixth are held back, and the
    // answer to an OACK counts like the others.
    ++acksDue;
    if (!final && loss.dropEveryNthAck != 0 && acksDue % loss.dropEveryNthAck == 0)
      return;
    std::vector<uint8_t> a{0, 4, static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)};
    SendRaw(a, port, serverAddress);
    if (loss.duplicateEveryNthAck != 0 && acksDue % loss.duplicateEveryNthAck == 0) {
      SendRaw(a, port, serverAddress);
    }
  };
  uint8_t packet[2048];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kGiveUpMs) <= 0)
      return result;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n =
        ::recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 4)
      continue;
    uint16_t fromPort = ntohs(from.sin_port);
    // ACKs go to the port the packet came from, which may differ from the one the request was sent
    // to.
    result.serverPort = fromPort;
    uint16_t opcode = static_cast<uint16_t>(packet[0] << 8 | packet[1]);
    uint16_t block = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
    if (opcode == 6) {
      ++result.oackCount;
      result.oack.assign(packet, packet + n);
      // Once a DATA packet has got through, a repeated OACK is counted but no longer answered.
      if (expectedBlock == 0)
        ack(0, fromPort);
      continue;
    }
    if (opcode != 3)
      continue;
    ++result.dataPackets;
    ++dataSeen;
    if (loss.dropEveryNthData != 0 && dataSeen % loss.dropEveryNthData == 0)
      continue;
    if (expectedBlock == 0)
      expectedBlock = 1;
    // Block numbers have 16 bits and wrap: after block 65535 the counter is 65536, which matches
    // block 0.
    if (block == static_cast<uint16_t>(expectedBlock)) {
      std::size_t payload = static_cast<std::size_t>(n) - 4;
      result.bytes.insert(result.bytes.end(), packet + 4, packet + n);
      // A payload under 512 bytes ends the file, so 1024 bytes take three blocks, the last one
      // empty.
      ack(block, fromPort, payload < 512);
      ++expectedBlock;
      if (payload < 512) {
        result.complete = true;
        return result;
      }
    } else if (block == static_cast<uint16_t>(expectedBlock - 1)) {
      // A repeat of the block we have: our ACK was lost; say it again.
      ack(block, fromPort);
    }
  }
}

}  // namespace vrx::test
