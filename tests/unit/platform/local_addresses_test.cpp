#include "platform/local_addresses.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vrx::platform {
namespace {

bool IsLoopback(uint32_t address) {
  return (address >> 24) == 127;
}

TEST(LocalAddresses, ListsLoopbackLastAndAtMostEightNonZeroAddresses) {
  std::vector<uint32_t> addresses = ListLocalIpv4Addresses();
  ASSERT_FALSE(addresses.empty());
  EXPECT_LE(addresses.size(), 8u);
  EXPECT_EQ(std::count(addresses.begin(), addresses.end(), 0u), 0);
  // Host order: 127.0.0.1 reads as 0x7F000001.
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), 0x7F000001u), addresses.end());
  EXPECT_TRUE(IsLoopback(addresses.back()));
  auto firstLoopback = std::find_if(addresses.begin(), addresses.end(), IsLoopback);
  EXPECT_TRUE(std::all_of(firstLoopback, addresses.end(), IsLoopback))
      << "an outward address after a loopback one would not be offered first";
}

}  // namespace
}  // namespace vrx::platform
