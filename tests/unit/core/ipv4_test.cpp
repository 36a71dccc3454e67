#include "core/ipv4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "support/named_case.h"

namespace vrx {
namespace {

using test::PrintTo;

struct FormatCase {
  const char* name;
  Ipv4Address address;
  const char* text;
};

class FormatIpv4Table : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatIpv4Table, WritesDottedTextAndReadsBack) {
  const FormatCase& c = GetParam();
  char text[kIpv4TextSize];
  // What the buffer held before must not show through.
  std::fill(std::begin(text), std::end(text), 'x');
  EXPECT_EQ(FormatIpv4(c.address, text), std::char_traits<char>::length(c.text));
  EXPECT_STREQ(text, c.text);
  EXPECT_EQ(FormatIpv4(c.address), c.text);
  Ipv4Address back = 0;
  ASSERT_TRUE(ParseIpv4(c.text, back));
  EXPECT_EQ(back, c.address);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatIpv4Table,
    testing::Values(FormatCase{"None", 0, "0.0.0.0"},
                    FormatCase{"Longest", 0xFFFFFFFFu, "255.255.255.255"},
                    FormatCase{"Loopback", 0x7F000001u, "127.0.0.1"},
                    FormatCase{"MostSignificantFirst", 0x0A01000Du, "10.1.0.13"},
                    FormatCase{"OneTwoAndThreeDigits", 0x640A0901u, "100.10.9.1"},
                    FormatCase{"ZeroInsideParts", 0xC80A6400u, "200.10.100.0"}),
    test::RowName());

struct ParseCase {
  const char* name;
  std::string text;
  bool accepted;
  Ipv4Address address;  // when accepted
};

class ParseIpv4Table : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseIpv4Table, AcceptsOnlyStrictDottedDecimal) {
  const ParseCase& c = GetParam();
  Ipv4Address address = 0x01020304u;
  EXPECT_EQ(ParseIpv4(c.text, address), c.accepted);
  // A refused text leaves the address as it was.
  EXPECT_EQ(address, c.accepted ? c.address : 0x01020304u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseIpv4Table,
    testing::Values(
        ParseCase{"Plain", "192.168.100.200", true, 0xC0A864C8u},
        ParseCase{"LoneZeros", "0.0.0.0", true, 0},
        ParseCase{"Highest", "255.255.255.255", true, 0xFFFFFFFFu},
        ParseCase{"PartAbove255", "10.1.0.256", false, 0},
        ParseCase{"FourDigits", "10.1.0.0013", false, 0},
        ParseCase{"LeadingZero", "10.1.0.013", false, 0},
        ParseCase{"ZeroZero", "10.00.0.1", false, 0}, ParseCase{"ThreeParts", "10.1.0", false, 0},
        ParseCase{"FiveParts", "10.1.0.1.2", false, 0}, ParseCase{"EmptyPart", "10..0.1", false, 0},
        ParseCase{"TrailingDot", "10.1.0.1.", false, 0},
        ParseCase{"LeadingDot", ".10.1.0.1", false, 0}, ParseCase{"Blank", "10.1.0. 1", false, 0},
        ParseCase{"TrailingBlank", "10.1.0.1 ", false, 0}, ParseCase{"Sign", "+10.1.0.1", false, 0},
        ParseCase{"Hex", "0x0a.1.0.1", false, 0}, ParseCase{"OtherSeparator", "10*1*0*1", false, 0},
        ParseCase{"Name", "router", false, 0}, ParseCase{"Empty", "", false, 0},
        ParseCase{"NulInside", std::string("10.1.0.1\0", 9), false, 0}),
    test::RowName());

TEST(ParseIpv4, ReadsOnlyTheViewItIsGiven) {
  const char text[] = "10.1.0.13-20";
  Ipv4Address address = 0;
  ASSERT_TRUE(ParseIpv4(std::string_view(text, 9), address));
  EXPECT_EQ(address, 0x0A01000Du);
  EXPECT_FALSE(ParseIpv4(text, address));
  EXPECT_EQ(address, 0x0A01000Du);
}

}  // namespace
}  // namespace vrx
