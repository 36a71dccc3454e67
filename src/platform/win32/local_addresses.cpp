#include "platform/local_addresses.h"

#include <winsock2.h>

#include <cstring>

namespace vrx::platform {

// The PC's addresses as the resolver gives them for its own host name, in the resolver's order;
// the list ends at the first null entry and keeps at most 8. Needs StartNetworking first.
std::vector<uint32_t> ListLocalIpv4Addresses() {
  constexpr int kMaxAddresses = 8;
  char hostName[128] = {};
  gethostname(hostName, sizeof hostName - 1);
  const hostent* host = gethostbyname(hostName);
  std::vector<uint32_t> addresses;
  if (host == nullptr)
    return addresses;
  for (int i = 0; i < kMaxAddresses && host->h_addr_list[i] != nullptr; ++i) {
    u_long networkOrder = 0;
    std::memcpy(&networkOrder, host->h_addr_list[i], sizeof networkOrder);
    addresses.push_back(ntohl(networkOrder));
  }
  return addresses;
}

}  // namespace vrx::platform
