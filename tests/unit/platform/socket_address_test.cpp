#include <gtest/gtest.h>

#include <cstring>

#include "platform/net.h"

namespace vrx::platform {
namespace {

struct SockaddrCase {
  uint32_t address;
  uint16_t port;
  uint8_t addressBytes[4];  // as they stand in memory: network order
  uint8_t portBytes[2];
};

class SockaddrTest : public testing::TestWithParam<SockaddrCase> {};

TEST_P(SockaddrTest, StoresNetworkOrderAndUnpacksBack) {
  const SockaddrCase& c = GetParam();
  platform::SocketAddress record;
  record.family = 0;
  FillSockaddr(c.address, c.port, record);
  EXPECT_EQ(record.family, platform::kAddressFamilyIpv4);
  EXPECT_EQ(std::memcmp(&record.address, c.addressBytes, 4), 0);
  EXPECT_EQ(std::memcmp(&record.port, c.portBytes, 2), 0);

  uint32_t address = 1;
  uint16_t port = 1;
  UnpackSockaddr(record, address, port);
  EXPECT_EQ(address, c.address);
  EXPECT_EQ(port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, SockaddrTest,
    testing::Values(SockaddrCase{0x0A01000D, 80, {10, 1, 0, 13}, {0, 80}},
                    SockaddrCase{0xC0A8000A, 23456, {192, 168, 0, 10}, {0x5B, 0xA0}},
                    SockaddrCase{0, 69, {0, 0, 0, 0}, {0, 69}},
                    SockaddrCase{0xFFFFFFFF, 65535, {255, 255, 255, 255}, {255, 255}}));

}  // namespace
}  // namespace vrx::platform
