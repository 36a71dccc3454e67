#pragma once
// TFTP packet encoding and decoding (RFC 1350, with the option acknowledgement of RFC 2347 and
// the tsize / timeout options of RFC 2349). Every read and write is checked against the end of
// its buffer.

#include <cstddef>
#include <cstdint>

namespace vrx::tftp {

inline constexpr uint16_t kOpReadRequest = 1;
inline constexpr uint16_t kOpWriteRequest = 2;
inline constexpr uint16_t kOpData = 3;
inline constexpr uint16_t kOpAck = 4;
inline constexpr uint16_t kOpError = 5;
inline constexpr uint16_t kOpOptionAck = 6;

inline constexpr uint32_t kBlockSize = 512;
inline constexpr uint32_t kDataHeaderSize = 4;
inline constexpr uint32_t kMaxDataPacket = kDataHeaderSize + kBlockSize;
// The timeout we announce, in seconds; the device retransmits on its own schedule.
inline constexpr uint32_t kAnnouncedTimeout = 5;
// "tsize\0" + up to 10 digits + "\0" + "timeout\0" + "5\0" + the opcode.
inline constexpr std::size_t kMaxOackPacket = 29;

// Writes the low 16 bits of `value`, most significant byte first.
void PutU16BE(uint8_t* dest, uint32_t value);
// The 16-bit value of the two bytes at `source`, the first one most significant.
uint16_t GetU16BE(const uint8_t* source);

// The OACK announcing `totalSize` and the timeout. Returns its length, or 0 when `capacity`
// is too small.
std::size_t BuildTftpOack(uint8_t* buffer, std::size_t capacity, uint32_t totalSize);

// A DATA packet: opcode, the low 16 bits of `block`, then `payloadSize` bytes of payload.
// Returns its length, or 0 when the payload is above 512 bytes or does not fit `capacity`.
std::size_t BuildTftpData(uint8_t* buffer, std::size_t capacity, const uint8_t* payload,
                          uint32_t payloadSize, uint32_t block);

// An ERROR packet: opcode, `code`, `text` and its NUL. Returns its length, or 0 when it does not
// fit `capacity`.
std::size_t BuildTftpError(uint8_t* buffer, std::size_t capacity, uint16_t code, const char* text);

// The opcode of a datagram; false when it is shorter than an opcode.
bool ReadOpcode(const uint8_t* datagram, std::size_t length, uint16_t& opcode);

// The block number of an ACK; false when the datagram is not an ACK of at least 4 bytes.
bool ParseTftpAck(const uint8_t* datagram, std::size_t length, uint16_t& block);

// True when the datagram is a read request for exactly `expectedName` (letter case counts),
// with the name's NUL inside the datagram. Mode and options are not looked at.
bool IsReadRequestFor(const uint8_t* datagram, std::size_t length, const char* expectedName);

}  // namespace vrx::tftp
