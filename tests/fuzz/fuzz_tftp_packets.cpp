// Feeds arbitrary datagrams to the TFTP packet readers: the opcode, the ACK and the read-request
// match. The datagram sits in a heap block of exactly its size, so a read past its end is caught
// by AddressSanitizer; each answer is checked against the datagram's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "tftp/tftp_packets.h"

namespace {

// The names the wizard could be waiting for: a real one, the shortest and the empty name.
constexpr const char* kExpectedNames[] = {"/vrx29.bi1", "a", ""};

using vrx::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  // First byte: which name is expected; the rest is the datagram.
  const char* expectedName = kExpectedNames[data[0] % 3];
  const std::size_t length = size - 1;
  auto datagram = std::make_unique<uint8_t[]>(length);
  if (length != 0)
    std::memcpy(datagram.get(), data + 1, length);
  const uint8_t* bytes = datagram.get();

  uint16_t opcode = 0xBEEF;
  const bool hasOpcode = vrx::tftp::ReadOpcode(bytes, length, opcode);
  Check(hasOpcode == (length >= 2));
  if (hasOpcode)
    Check(opcode == (bytes[0] << 8 | bytes[1]));

  uint16_t block = 0xBEEF;
  const bool isAck = vrx::tftp::ParseTftpAck(bytes, length, block);
  Check(isAck == (length >= 4 && opcode == vrx::tftp::kOpAck));
  if (isAck)
    Check(block == (bytes[2] << 8 | bytes[3]));

  // A read request for the name: opcode 1, then the name's bytes, then its NUL.
  const std::string_view name(expectedName);
  const std::string_view rest(reinterpret_cast<const char*>(bytes), length);
  const bool matches = length >= 2 && opcode == vrx::tftp::kOpReadRequest &&
                       rest.size() >= 2 + name.size() + 1 && rest.substr(2, name.size()) == name &&
                       rest[2 + name.size()] == '\0';
  Check(vrx::tftp::IsReadRequestFor(bytes, length, expectedName) == matches);
  return 0;
}
