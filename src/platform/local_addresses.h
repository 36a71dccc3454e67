#pragma once
// The PC's own IPv4 addresses, host byte order, at most 8, most useful first.

#include <cstdint>
#include <vector>

namespace vrx::platform {

std::vector<uint32_t> ListLocalIpv4Addresses();

}  // namespace vrx::platform
