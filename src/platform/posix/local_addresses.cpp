#include "platform/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace vrx::platform {

// Looking up the host name, as Windows does, mostly yields a loopback alias on Linux, which
// is of no use to a user choosing the interface that faces the device. The interfaces that
// are up are listed instead: the others first, in interface order, loopback last.
std::vector<uint32_t> ListLocalIpv4Addresses() {
  std::vector<uint32_t> outward;
  std::vector<uint32_t> loopback;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return {};
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
      continue;
    if ((entry->ifa_flags & IFF_UP) == 0)
      continue;
    uint32_t address = ntohl(reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    if (address == 0)
      continue;
    ((entry->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : outward).push_back(address);
  }
  freeifaddrs(list);
  outward.insert(outward.end(), loopback.begin(), loopback.end());
  if (outward.size() > 8)
    outward.resize(8);
  return outward;
}

}  // namespace vrx::platform
