#include "platform/local_addresses.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/named_case.h"
#include "support/private_network.h"

namespace vrx::platform {
namespace {

bool IsLoopback(uint32_t address) {
  return (address >> 24) == 127;
}

// Whatever this machine has: at most eight non-zero addresses, loopback ones after the others.
TEST(LocalAddresses, ListsAtMostEightNonZeroAddressesLoopbackLast) {
  std::vector<uint32_t> addresses = ListLocalIpv4Addresses();
  ASSERT_FALSE(addresses.empty());
  EXPECT_LE(addresses.size(), 8u);
  EXPECT_EQ(std::count(addresses.begin(), addresses.end(), 0u), 0);
  auto firstLoopback = std::find_if(addresses.begin(), addresses.end(), IsLoopback);
  EXPECT_TRUE(std::all_of(firstLoopback, addresses.end(), IsLoopback))
      << "an outward address after a loopback one would not be offered first";
}

// In a network namespace of the test's own, the interfaces are known exactly: loopback, and an
// outward interface with `outward` addresses 127.1.0.1, 127.1.0.2, ... (loopback addresses on an
// interface that is not loopback, so nothing can leave the machine).
struct NamespaceCase {
  const char* name;
  int outward;
  std::vector<uint32_t> listed;
};

class LocalAddressesInPrivateNetwork : public testing::TestWithParam<NamespaceCase> {};

TEST_P(LocalAddressesInPrivateNetwork, ListsOutwardFirstThenLoopbackUpToEight) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_TRUE(test::EnterPrivateNetwork());
  std::vector<std::string> addresses;
  for (int i = 1; i <= GetParam().outward; ++i)
    addresses.push_back("127.1.0." + std::to_string(i));
  if (!addresses.empty()) {
    ASSERT_TRUE(test::AddOutwardInterface(addresses));
  }
  EXPECT_EQ(ListLocalIpv4Addresses(), GetParam().listed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalAddressesInPrivateNetwork,
    testing::Values(NamespaceCase{"LoopbackAlone", 0, {0x7F000001}},
                    NamespaceCase{
                        "TwoOutwardThenLoopback", 2, {0x7F010001, 0x7F010002, 0x7F000001}},
                    NamespaceCase{"SevenOutwardLeaveRoomForLoopback",
                                  7,
                                  {0x7F010001, 0x7F010002, 0x7F010003, 0x7F010004, 0x7F010005,
                                   0x7F010006, 0x7F010007, 0x7F000001}},
                    // A PC with eight or more addresses: loopback is the one left out.
                    NamespaceCase{"NineOutwardLeaveOutLoopback",
                                  9,
                                  {0x7F010001, 0x7F010002, 0x7F010003, 0x7F010004, 0x7F010005,
                                   0x7F010006, 0x7F010007, 0x7F010008}}),
    vrx::test::RowName());

}  // namespace
}  // namespace vrx::platform
