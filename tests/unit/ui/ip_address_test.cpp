/*
 * Runs a table of input strings through ParseIpAddress and checks both the returned code and the
 * value left in the output argument. One parameterized body serves all the rows, so a new rule
 * needs just a new row. Several rows hold two faults at once and so fix the order in which the
 * parser notices them.
 */
#include "ui/ip_address.h"

#include <gtest/gtest.h>

#include "support/named_case.h"

namespace vrx::ui {
namespace {

struct IpCase {
  const char* name;
  const char* text;
  int result;
  Ipv4Address address;  // expected stored value (0 on every failure)
};

// The first part lands in the top byte: Ip(10, 1, 0, 13) is 0x0A01000D. Parts are not masked, so a
// value above 255 would spill into its neighbour.
constexpr Ipv4Address Ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

class ParseIpAddressTable : public testing::TestWithParam<IpCase> {};

TEST_P(ParseIpAddressTable, StoresAndReports) {
  const IpCase& c = GetParam();
  // A stale value from an earlier call must not survive, whatever the outcome.
  Ipv4Address address = Ip(9, 9, 9, 9);
  // The address is checked on failures too, so the parser has to write 0 even when it rejects the
  // text.
  EXPECT_EQ(ParseIpAddress(c.text, &address), c.result);
  EXPECT_EQ(address, c.address);
}

// "429496729600001" has 15 digits and so passes the length check. It equals 100000 * 2^32 + 1, so
// a 32-bit sum that wrapped would end at 1 and the row would report too few parts instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseIpAddressTable,
    testing::Values(
        IpCase{"Dotted", "10.1.0.13", kIpAccepted, Ip(10, 1, 0, 13)},
        IpCase{"StarsSeparateLikeDots", "10*1*0*13", kIpAccepted, Ip(10, 1, 0, 13)},
        IpCase{"MixedSeparators", "10.1*0.13", kIpAccepted, Ip(10, 1, 0, 13)},
        IpCase{"SevenCharacters", "1.2.3.4", kIpAccepted, Ip(1, 2, 3, 4)},
        IpCase{"FifteenCharacters", "255.255.255.255", kIpAccepted, Ip(255, 255, 255, 255)},
        IpCase{"RunOfSeparatorsIsOne", "1..2.3.4", kIpAccepted, Ip(1, 2, 3, 4)},
        IpCase{"LeadingSeparatorIgnored", ".1.2.3.4", kIpAccepted, Ip(1, 2, 3, 4)},
        IpCase{"TrailingSeparatorIgnored", "1.2.3.4.", kIpAccepted, Ip(1, 2, 3, 4)},
        IpCase{"LeadingZerosStayDecimal", "010.001.000.013", kIpAccepted, Ip(10, 1, 0, 13)},
        IpCase{"AllZerosIsAcceptedByTheParser", "0.0.0.0", kIpAccepted, 0},
        IpCase{"TooShort", "1.2.3", kIpBadLength, 0}, IpCase{"Empty", "", kIpBadLength, 0},
        IpCase{"SixteenCharacters", "255.255.255.2555", kIpBadLength, 0},
        IpCase{"LengthCheckedBeforeCharacters", "a.b", kIpBadLength, 0},
        IpCase{"FiveParts", "1.2.3.4.5", kIpTooManyParts, 0},
        IpCase{"FifthPartCountedBeforeItsValue", "1.2.3.4.999", kIpTooManyParts, 0},
        IpCase{"PartAbove255", "1.2.3.256", kIpPartTooLarge, 0},
        IpCase{"FourthPartFailsBeforeFifthIsCounted", "1.2.3.999.5", kIpPartTooLarge, 0},
        IpCase{"FifteenDigitPartDoesNotWrap", "429496729600001", kIpPartTooLarge, 0},
        IpCase{"ThreePartsWithTrailingDots", "1.2.3...", kIpTooFewParts, 0},
        IpCase{"OnlySeparators", ".......", kIpTooFewParts, 0},
        IpCase{"Letter", "1.2.3.x", kIpBadCharacter, 0},
        IpCase{"Blank", "1.2.3. 4", kIpBadCharacter, 0},
        IpCase{"Sign", "-1.2.3.4", kIpBadCharacter, 0}),
    vrx::test::RowName());

}  // namespace
}  // namespace vrx::ui
