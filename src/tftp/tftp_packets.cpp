#include "tftp/tftp_packets.h"

#include <cstdio>
#include <cstring>

namespace vrx::tftp {

// The higher bits are dropped: 0x12345 is written as 23 45.
void PutU16BE(uint8_t* dest, uint32_t value) {
  dest[0] = static_cast<uint8_t>((value >> 8) & 0xFFu);
  dest[1] = static_cast<uint8_t>(value & 0xFFu);
}

uint16_t GetU16BE(const uint8_t* source) {
  return static_cast<uint16_t>((source[0] << 8) | source[1]);
}

std::size_t BuildTftpOack(uint8_t* buffer, std::size_t capacity, uint32_t totalSize) {
  // Ten digits for the largest value, 4294967295, and the NUL.
  char digits[11];
  int digitCount = std::snprintf(digits, sizeof digits, "%u", totalSize);
  // Holds one digit and the NUL; an announced timeout of 10 or more would be cut short.
  char timeout[2];
  std::snprintf(timeout, sizeof timeout, "%u", kAnnouncedTimeout);
  static constexpr char kTsize[] = "tsize";
  static constexpr char kTimeout[] = "timeout";
  // Each text is written with its NUL (RFC 2347 option / value pairs).
  std::size_t length = 2 + sizeof kTsize + static_cast<std::size_t>(digitCount) + 1 +
                       sizeof kTimeout + std::strlen(timeout) + 1;
  // A total size of 1000 gives 2 + 6 + 5 + 8 + 2 = 23 bytes.
  if (length > capacity)
    return 0;
  uint8_t* p = buffer;
  PutU16BE(p, kOpOptionAck);
  p += 2;
  auto put = [&p](const char* text, std::size_t withNul) {
    std::memcpy(p, text, withNul);
    p += withNul;
  };
  put(kTsize, sizeof kTsize);
  put(digits, static_cast<std::size_t>(digitCount) + 1);
  put(kTimeout, sizeof kTimeout);
  put(timeout, std::strlen(timeout) + 1);
  return length;
}

std::size_t BuildTftpData(uint8_t* buffer, std::size_t capacity, const uint8_t* payload,
                          uint32_t payloadSize, uint32_t block) {
  if (payloadSize > kBlockSize || kDataHeaderSize + payloadSize > capacity)
    return 0;
  PutU16BE(buffer, kOpData);
  PutU16BE(buffer + 2, block);
  if (payloadSize > 0)
    std::memcpy(buffer + kDataHeaderSize, payload, payloadSize);
  return kDataHeaderSize + payloadSize;
}

std::size_t BuildTftpError(uint8_t* buffer, std::size_t capacity, uint16_t code, const char* text) {
  const std::size_t textLength = std::strlen(text);
  if (capacity < 4 + textLength + 1)
    return 0;
  PutU16BE(buffer, kOpError);
  PutU16BE(buffer + 2, code);
  std::memcpy(buffer + 4, text, textLength + 1);
  return 4 + textLength + 1;
}

bool ReadOpcode(const uint8_t* datagram, std::size_t length, uint16_t& opcode) {
  if (length < 2)
    return false;
  opcode = GetU16BE(datagram);
  return true;
}

bool ParseTftpAck(const uint8_t* datagram, std::size_t length, uint16_t& block) {
  uint16_t opcode = 0;
  if (length < 4 || !ReadOpcode(datagram, length, opcode) || opcode != kOpAck)
    return false;
  block = GetU16BE(datagram + 2);
  return true;
}

bool IsReadRequestFor(const uint8_t* datagram, std::size_t length, const char* expectedName) {
  uint16_t opcode = 0;
  if (!ReadOpcode(datagram, length, opcode) || opcode != kOpReadRequest)
    return false;
  const uint8_t* name = datagram + 2;
  // ReadOpcode has made sure of 2 bytes, so this cannot go below zero.
  std::size_t room = length - 2;
  const void* nul = std::memchr(name, 0, room);
  if (nul == nullptr)
    return false;
  std::size_t nameLength = static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - name);
  // Lengths are compared first, so a name that is only a prefix fails and memcmp stays inside both
  // texts.
  return nameLength == std::strlen(expectedName) &&
         std::memcmp(name, expectedName, nameLength) == 0;
}

}  // namespace vrx::tftp
