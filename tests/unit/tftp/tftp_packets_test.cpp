/*
 * Checks TFTP packet building and parsing against bytes written out by hand. Most tests are
 * tables: each row becomes one test, whose body calls a single packet function and compares the
 * result with the row. The builders write into a local buffer and return the packet length, with 0
 * meaning refused; the parsers get a datagram and its size. Tests share no state, so rows can be
 * added or reordered freely.
 */
#include "tftp/tftp_packets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/named_case.h"

namespace vrx::tftp {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// In the braced lists passed here, {0} is a vector holding one zero byte, not an empty vector,
// because the initializer-list constructor wins. That is how the NUL separators are written.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Values wider than 16 bits lose their upper part: 0x10001 is stored as 0, 1 and reads back as 1.
TEST(TftpU16, BigEndianBothWays) {
  struct Case {
    uint32_t value;
    uint8_t hi, lo;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0, 0}, {1, 0, 1}, {0x1234, 0x12, 0x34}, {0xFFFF, 0xFF, 0xFF}, {0x10001, 0, 1}}) {
    // The non-zero fill makes a byte that was never written show up, even where the expected value
    // is 0.
    uint8_t b[2] = {0xAA, 0xAA};
    PutU16BE(b, c.value);
    EXPECT_EQ(b[0], c.hi) << c.value;
    EXPECT_EQ(b[1], c.lo) << c.value;
    EXPECT_EQ(GetU16BE(b), c.value & 0xFFFFu);
  }
}

// The digits are spelled out in each row rather than formatted from totalSize, so the expected
// text does not depend on any conversion code.
struct OackCase {
  std::string name;
  uint32_t totalSize;
  std::string digits;
};

class OackBytes : public testing::TestWithParam<OackCase> {};

TEST_P(OackBytes, OpcodeThenTsizeAndTimeoutWithTheirNuls) {
  const OackCase& c = GetParam();
  uint8_t buffer[64];
  std::size_t length = BuildTftpOack(buffer, sizeof buffer, c.totalSize);
  Bytes expected = Concat(
      {{0, 6}, Text("tsize"), {0}, Text(c.digits), {0}, Text("timeout"), {0}, Text("5"), {0}});
  // The fixed 19 bytes are 2 for the opcode, 6 for "tsize" and its NUL, 1 for the NUL after the
  // digits, 8 for "timeout" and its NUL, and 2 for "5" and its NUL. A wrong length stops the test
  // before the buffer is copied by that length.
  ASSERT_EQ(length, 19 + c.digits.size());
  EXPECT_EQ(Bytes(buffer, buffer + length), expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, OackBytes,
                         testing::Values(OackCase{"Empty", 0, "0"},
                                         OackCase{"SixDigits", 710623, "710623"},
                                         OackCase{"Largest", 4294967295u, "4294967295"}),
                         vrx::test::RowName());

TEST(OackBytes, SixDigitSizeIs25Bytes) {
  uint8_t buffer[64];
  EXPECT_EQ(BuildTftpOack(buffer, sizeof buffer, 710623), 25u);
}

// With six digits the packet needs 25 bytes, so 24 is one short and 25 fits exactly.
TEST(OackBytes, RefusesABufferTooSmall) {
  uint8_t buffer[25];
  EXPECT_EQ(BuildTftpOack(buffer, 24, 710623), 0u);
  EXPECT_EQ(BuildTftpOack(buffer, 25, 710623), 25u);
}

struct DataCase {
  std::string name;
  uint32_t block;
  uint32_t payloadSize;
  uint8_t wireHi, wireLo;
};

class DataPacket : public testing::TestWithParam<DataCase> {};

TEST_P(DataPacket, HeaderCarriesLow16BitsOfTheBlockThenThePayload) {
  const DataCase& c = GetParam();
  Bytes payload(c.payloadSize);
  // The pattern repeats only after 256 bytes and neighbours differ, so a payload shifted by one
  // byte would not compare equal.
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<uint8_t>(i * 7 + 1);
  uint8_t buffer[1024];
  std::size_t length = BuildTftpData(buffer, sizeof buffer, payload.data(), c.payloadSize, c.block);
  ASSERT_EQ(length, 4 + c.payloadSize);
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0, 3, c.wireHi, c.wireLo}));
  EXPECT_EQ(Bytes(buffer + 4, buffer + length), payload);
}

// Block 1388 is 0x056C, hence 05 6C on the wire. Past 16 bits only the remainder is sent: 65536
// gives 00 00, and 65537 + 0x0102 is 0x10103, giving 01 03. An empty payload still makes a 4-byte
// packet, and its data pointer may be null.
INSTANTIATE_TEST_SUITE_P(Blocks, DataPacket,
                         testing::Values(DataCase{"FirstBlock", 1, 512, 0x00, 0x01},
                                         DataCase{"EmptyLast", 2, 0, 0x00, 0x02},
                                         DataCase{"LastOfStandIn", 1388, 479, 0x05, 0x6C},
                                         DataCase{"Highest16Bit", 65535, 512, 0xFF, 0xFF},
                                         DataCase{"CounterPast16Bits", 65536, 10, 0x00, 0x00},
                                         DataCase{"CounterWellPast", 65537 + 0x0102, 1, 0x01,
                                                  0x03}),
                         vrx::test::RowName());

// The payload vector is larger than 513 bytes, so that call stays within real memory and is
// refused for exceeding 512. A full block needs 4 + 512 = 516 bytes of buffer, so 515 is refused.
TEST(DataPacket, RefusesPayloadAboveABlockOrBeyondTheBuffer) {
  Bytes payload(600);
  uint8_t buffer[1024];
  EXPECT_EQ(BuildTftpData(buffer, sizeof buffer, payload.data(), 513, 1), 0u);
  EXPECT_EQ(BuildTftpData(buffer, 515, payload.data(), 512, 1), 0u);
  EXPECT_EQ(BuildTftpData(buffer, 516, payload.data(), 512, 1), 516u);
}

// The block field counts only when isAck is true; rejected rows leave it 0.
struct AckCase {
  std::string name;
  Bytes datagram;
  bool isAck;
  uint16_t block;
};

class AckParsing : public testing::TestWithParam<AckCase> {};

TEST_P(AckParsing, OnlyFourByteAcksGiveABlock) {
  const AckCase& c = GetParam();
  // A marker that no accepted row expects, so a parser that writes its output before rejecting the
  // datagram is caught.
  uint16_t block = 0xBEEF;
  EXPECT_EQ(ParseTftpAck(c.datagram.data(), c.datagram.size(), block), c.isAck);
  EXPECT_EQ(block, c.isAck ? c.block : 0xBEEF) << "untouched when not an ACK";
}

// The Error and Data rows are at least four bytes long, so they must be rejected by opcode rather
// than by length. HighByteOpcode would pass if the opcode were read low byte first.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, AckParsing,
    testing::Values(AckCase{"Block0", {0, 4, 0, 0}, true, 0},
                    AckCase{"Block1388", {0, 4, 0x05, 0x6C}, true, 1388},
                    AckCase{"TrailingBytesIgnored", {0, 4, 0xFF, 0xFE, 9, 9}, true, 0xFFFE},
                    AckCase{"ThreeBytes", {0, 4, 0}, false, 0},
                    AckCase{"OpcodeOnly", {0, 4}, false, 0}, AckCase{"Empty", {}, false, 0},
                    AckCase{"Error", {0, 5, 0, 1, 'x', 0}, false, 0},
                    AckCase{"Data", {0, 3, 0, 1}, false, 0},
                    AckCase{"HighByteOpcode", {4, 0, 0, 1}, false, 0}),
    vrx::test::RowName());

struct RequestCase {
  std::string name;
  Bytes datagram;
  bool matches;
};

class ReadRequestMatch : public testing::TestWithParam<RequestCase> {};

TEST_P(ReadRequestMatch, WholeNameByteForByteWithItsNulInside) {
  const RequestCase& c = GetParam();
  EXPECT_EQ(IsReadRequestFor(c.datagram.data(), c.datagram.size(), "/vrx1f3a.bi1"), c.matches);
}

// The explicit length 6 keeps the NUL after "octet"; building the string from the literal alone
// would stop before it.
Bytes Rrq(const std::string& name, const std::string& rest = std::string("octet\0", 6)) {
  return Concat({{0, 1}, Text(name), {0}, Text(rest)});
}

// The two prefix rows catch a comparison that stops at the shorter name, in either direction.
// NulMissing ends right after the name, so the terminator has to be found within the datagram's
// size. What follows that NUL does not affect the match, even when nothing does.
INSTANTIATE_TEST_SUITE_P(
    Requests, ReadRequestMatch,
    testing::Values(
        RequestCase{"Exact", Rrq("/vrx1f3a.bi1"), true},
        RequestCase{"NetasciiWithOptions",
                    Rrq("/vrx1f3a.bi1", std::string("netascii\0tsize\0"
                                                    "0\0blksize\0"
                                                    "1468\0",
                                                    28)),
                    true},
        RequestCase{"NothingAfterTheNul", Concat({{0, 1}, Text("/vrx1f3a.bi1"), {0}}), true},
        RequestCase{"UpperCase", Rrq("/VRX1F3A.BI1"), false},
        RequestCase{"ExpectedIsPrefixOfIt", Rrq("/vrx1f3a.bi1x"), false},
        RequestCase{"ItIsPrefixOfExpected", Rrq("/vrx1f3a.bi"), false},
        RequestCase{"OtherName", Rrq("/other.bin"), false},
        RequestCase{"NoLeadingSlash", Rrq("vrx1f3a.bi1"), false},
        RequestCase{"NulMissing", Concat({{0, 1}, Text("/vrx1f3a.bi1")}), false},
        RequestCase{"WriteRequest", Concat({{0, 2}, Text("/vrx1f3a.bi1"), {0}, Text("octet"), {0}}),
                    false},
        RequestCase{"OneByte", {0}, false}, RequestCase{"Empty", {}, false}),
    vrx::test::RowName());

}  // namespace
}  // namespace vrx::tftp
